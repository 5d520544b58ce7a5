// The container module's reading of cgroup paths and of the runtimes' files,
// without a kernel: the path forms of kubelet's two cgroup drivers, Docker
// and Podman against what they must say, and names from files laid out as
// each runtime writes them (the tests with the real runtime are elsewhere).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cgroup_paths.h"
#include "containers.h"
#include "testutil.h"

namespace {

// 64 hex digits, the full length of a container id; cases below cut or extend it to get ids that
// must be refused.
const std::string ID = "9c1e5d0a7b3f4e2d8c6a1b0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d";
const std::string UID = "3f2a1b4c-5d6e-7f80-9a1b-2c3d4e5f6a7b";
// The same uid as the systemd cgroup driver writes it: a dash separates levels in slice names, so
// the dashes become underscores. The tests expect the form with dashes back.
const std::string UID_ = "3f2a1b4c_5d6e_7f80_9a1b_2c3d4e5f6a7b";

// runtime and pod_uid are compared only for paths that are a container's.
struct path_case {
	std::string path;
	bool container;
	std::string runtime, pod_uid;
};

TEST(ContainerPaths, EachFormSaysWhatItIs)
{
	// Ends in a slash so that a scope name can follow directly; on its own it also serves as a
	// case of a pod slice that is no container.
	const std::string kube = "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + UID_ +
				 ".slice/";
	// An empty runtime beside a true result means that the path gives the id without naming who
	// runs it, as with the bare ids below /kubepods. Among the refused, one docker id has 63
	// digits and another 65, and "/" + ID shows that a bare id needs a known parent.
	const path_case cases[] = {
		{kube + "cri-containerd-" + ID + ".scope", true, "containerd", UID},
		{kube + "crio-" + ID + ".scope", true, "cri-o", UID},
		{kube + "docker-" + ID + ".scope", true, "docker", UID},
		// Guaranteed pods have no QoS level; kind nests it all.
		{"/kubepods.slice/kubepods-pod" + UID_ + ".slice/cri-containerd-" + ID + ".scope", true,
		 "containerd", UID},
		{"/kubelet.slice/kubelet-kubepods.slice/kubelet-kubepods-besteffort.slice/"
		 "kubelet-kubepods-besteffort-pod" + UID_ + ".slice/cri-containerd-" + ID + ".scope",
		 true, "containerd", UID},
		{"/kubepods/burstable/pod" + UID + "/" + ID, true, "", UID},
		{"/kubepods/pod" + UID + "/" + ID, true, "", UID},
		{"/kubepods/besteffort/pod" + UID + "/crio-" + ID, true, "cri-o", UID},
		{"/system.slice/docker-" + ID + ".scope", true, "docker", ""},
		{"/docker/" + ID, true, "docker", ""},
		{"/machine.slice/libpod-" + ID + ".scope", true, "podman", ""},
		{"/libpod_parent/libpod-" + ID, true, "podman", ""},
		// Monitors, slices, other scopes and ids out of place are none.
		{kube + "crio-conmon-" + ID + ".scope", false, "", ""},
		{"/machine.slice/libpod-conmon-" + ID + ".scope", false, "", ""},
		{kube, false, "", ""},
		{"/system.slice/containerd.service", false, "", ""},
		{"/user.slice/user-0.slice/session-" + ID.substr(0, 8) + ".scope", false, "", ""},
		{"/" + ID, false, "", ""},
		{"/system.slice/foo-" + ID + ".scope", false, "", ""},
		{"/system.slice/docker-" + ID.substr(1) + ".scope", false, "", ""},
		{"/docker/" + ID + "0", false, "", ""},
		{"/", false, "", ""},
		{"", false, "", ""},
	};
	for (const auto &c : cases) {
		container_t got;
		bool is = container_of_path(c.path, &got);
		EXPECT_EQ(is, c.container) << c.path;
		// After a mismatch, or for a path that is rightly no container, got has nothing worth
		// comparing, so the loop goes on with the next case.
		if (!is || !c.container)
			continue;
		EXPECT_EQ(got.id, ID) << c.path;
		EXPECT_EQ(got.runtime, c.runtime) << c.path;
		EXPECT_EQ(got.pod_uid, c.pod_uid) << c.path;
	}
}

// file is relative to the runtime's directory; name, pod, ns and sandbox are what reading it must
// give.
struct names_case {
	std::string what, runtime, file, content;
	std::string name, pod, ns;
	bool sandbox;
};

TEST(ContainerNames, FromEachRuntimesFiles)
{
	// Some cases hold a rule of their own. The containerd file without annotations still counts as
	// found, with empty names. Docker's "/cache" loses its slash. Podman keeps all containers in
	// one list, so the entry must be picked by id and not by position. The CRI-O sandbox has its
	// pod's name under KubeName, not under the key its containers use.
	const names_case cases[] = {
		{"containerd container", "containerd",
		 "io.containerd.runtime.v2.task/k8s.io/" + ID + "/config.json",
		 R"({"ociVersion":"1.0.2","annotations":{"io.kubernetes.cri.container-type":"container",
		 "io.kubernetes.cri.container-name":"web","io.kubernetes.cri.sandbox-name":"shop-1",
		 "io.kubernetes.cri.sandbox-namespace":"prod","io.kubernetes.cri.sandbox-id":"abc"}})",
		 "web", "shop-1", "prod", false},
		{"containerd sandbox", "containerd",
		 "io.containerd.runtime.v2.task/k8s.io/" + ID + "/config.json",
		 R"({"annotations":{"io.kubernetes.cri.container-type":"sandbox",
		 "io.kubernetes.cri.sandbox-name":"shop-1","io.kubernetes.cri.sandbox-namespace":"prod"}})",
		 CONTAINER_SANDBOX_NAME, "shop-1", "prod", true},
		{"containerd outside Kubernetes", "containerd",
		 "io.containerd.runtime.v2.task/default/" + ID + "/config.json",
		 R"({"annotations":{}})", "", "", "", false},
		{"CRI-O container", "cri-o", "overlay-containers/" + ID + "/userdata/config.json",
		 R"({"annotations":{"io.kubernetes.cri-o.ContainerType":"container",
		 "io.kubernetes.container.name":"db","io.kubernetes.pod.name":"store-0",
		 "io.kubernetes.pod.namespace":"data"}})",
		 "db", "store-0", "data", false},
		{"CRI-O sandbox", "cri-o", "overlay-containers/" + ID + "/userdata/config.json",
		 R"({"annotations":{"io.kubernetes.cri-o.ContainerType":"sandbox",
		 "io.kubernetes.cri-o.KubeName":"store-0","io.kubernetes.cri-o.Namespace":"data"}})",
		 CONTAINER_SANDBOX_NAME, "store-0", "data", true},
		{"Docker", "docker", "containers/" + ID + "/config.v2.json",
		 R"({"ID":")" + ID + R"(","Name":"/cache","Config":{"Labels":{}}})", "cache", "", "",
		 false},
		{"Podman", "podman", "overlay-containers/containers.json",
		 R"([{"id":"0000","names":["other"]},{"id":")" + ID + R"(","names":["api"]}])", "api", "",
		 "", false},
	};
	for (const auto &c : cases) {
		// A new directory for each case, so that the lookup without a runtime further down cannot
		// find another case's file.
		testutil::temp_dir dir;
		std::filesystem::path f = dir.path + "/" + c.file;
		std::filesystem::create_directories(f.parent_path());
		dir.file(c.file, c.content);
		container_t got;
		got.id = ID;
		got.runtime = c.runtime;
		// The first directory does not exist, which checks that the search goes on to the next
		// one.
		ASSERT_TRUE(read_container_names(&got, {dir.path + "/none", dir.path})) << c.what;
		EXPECT_EQ(got.name, c.name) << c.what;
		EXPECT_EQ(got.pod, c.pod) << c.what;
		EXPECT_EQ(got.pod_namespace, c.ns) << c.what;
		EXPECT_EQ(got.sandbox, c.sandbox) << c.what;
		// Another id finds nothing; a runtime not said looks at every layout.
		container_t other = got;
		// For Podman the file is there and only the entry is missing, so this also checks that a
		// readable file alone is not enough.
		other.id = std::string(64, 'e');
		EXPECT_FALSE(read_container_names(&other, {dir.path})) << c.what;
		container_t any;
		any.id = ID;
		EXPECT_TRUE(read_container_names(&any, {dir.path})) << c.what;
		EXPECT_EQ(any.name, c.name) << c.what;
	}
}

// Covers JSON that is cut off, JSON whose top level is a list, and a name that is a number. The
// return value is left open; what counts is that name and pod stay empty.
TEST(ContainerNames, BrokenFilesNameNothing)
{
	testutil::temp_dir dir;
	std::string rel = "io.containerd.runtime.v2.task/k8s.io/" + ID;
	std::filesystem::create_directories(dir.path + "/" + rel);
	for (const std::string &content : {std::string("{\"annotations\":"), std::string("[1,2]"),
					   std::string("{\"annotations\":{\"io.kubernetes.cri."
						       "container-name\":7}}")}) {
		dir.file(rel + "/config.json", content);
		container_t c;
		c.id = ID;
		c.runtime = "containerd";
		read_container_names(&c, {dir.path});
		EXPECT_EQ(c.name, "") << content;
		EXPECT_EQ(c.pod, "") << content;
	}
}

TEST(ContainerNames, TheEnvironmentNamesTheDirectories)
{
	const char *old = getenv(CONTAINER_DIRS_ENV);
	// Copied at once, because the pointer from getenv() may no longer be valid after the variable
	// changes. From here on old only tells whether the variable was set.
	std::string saved = old ? old : "";
	unsetenv(CONTAINER_DIRS_ENV);
	EXPECT_EQ(container_dirs(), (std::vector<std::string>{"/run/containerd", "/run/containers/storage",
							      "/var/lib/containers/storage",
							      "/var/lib/docker"}));
	// Empty parts are dropped: the double colon and the trailing one add no directory, so two
	// remain.
	setenv(CONTAINER_DIRS_ENV, "/a::/b/c:", 1);
	EXPECT_EQ(container_dirs(), (std::vector<std::string>{"/a", "/b/c"}));
	// A variable that was unset is unset again and not left as an empty string.
	if (old)
		setenv(CONTAINER_DIRS_ENV, saved.c_str(), 1);
	else
		unsetenv(CONTAINER_DIRS_ENV);
}

// A container is chosen by its whole name or by an id prefix of at least 12 digits, so 12 match
// and 11 do not. An empty choice matches nothing, and a sandbox cannot be chosen by its
// placeholder name. A pod matches by its whole name, alone or with its namespace in front.
TEST(ContainerChoice, NamesIdsAndPods)
{
	container_t web;
	web.id = ID;
	web.name = "web";
	web.pod = "shop-1";
	web.pod_namespace = "prod";
	container_t sandbox = web;
	sandbox.name = CONTAINER_SANDBOX_NAME;
	sandbox.sandbox = true;
	EXPECT_TRUE(container_is(web, "web"));
	EXPECT_TRUE(container_is(web, ID));
	EXPECT_TRUE(container_is(web, ID.substr(0, 12)));
	EXPECT_FALSE(container_is(web, ID.substr(0, 11)));
	EXPECT_FALSE(container_is(web, "we"));
	EXPECT_FALSE(container_is(web, ""));
	EXPECT_FALSE(container_is(sandbox, CONTAINER_SANDBOX_NAME));
	EXPECT_TRUE(pod_is(web, "shop-1"));
	EXPECT_TRUE(pod_is(sandbox, "prod/shop-1"));
	EXPECT_FALSE(pod_is(web, "dev/shop-1"));
	EXPECT_FALSE(pod_is(web, "shop"));
	EXPECT_EQ(pod_label(web), "prod/shop-1");
}

} // namespace

namespace {

// The memory of cgroups is bounded: a host that makes cgroups all the time
// (every one a container's, each looked up once) keeps at most the newest,
// and a cgroup forgotten is looked up again when asked for.
TEST(ContainerMemory, IsBoundedAndKeepsTheNewest)
{
	testutil::temp_dir dir;
	// Points the lookups at an empty directory, so that they do not read the files of runtimes on
	// this machine.
	setenv(CONTAINER_DIRS_ENV, dir.path.c_str(), 1);
	// Going 100 past the limit means that the oldest 100 entries have to make room.
	const __u64 first = 1ull << 40, extra = 100;
	// Pads the id with zeros to the 64 hex digits a container id needs: 1 << 40 is a 1 and ten
	// zeros in hex, with 53 zeros in front. The buffer has one more byte for the closing NUL.
	auto path_of = [](__u64 id) {
		char hex[65];
		snprintf(hex, sizeof(hex), "%064llx", (unsigned long long)id);
		return "/system.slice/docker-" + std::string(hex) + ".scope";
	};
	container_t c;
	for (__u64 id = first; id < first + CONTAINERS_KNOWN_MAX + extra; id++)
		ASSERT_TRUE(container_of_cgroup(id, path_of(id), &c));
	EXPECT_EQ(known_container_cgroups(), (size_t)CONTAINERS_KNOWN_MAX);
	// The newest is remembered: asked for with another path, it keeps the
	// container it had.
	const __u64 newest = first + CONTAINERS_KNOWN_MAX + extra - 1;
	// "/user.slice" is no container's path, so a true result can come only from memory. The same
	// path for the oldest id fails, which shows that its entry is gone.
	ASSERT_TRUE(container_of_cgroup(newest, "/user.slice", &c));
	EXPECT_EQ(c.runtime, "docker");
	// The oldest was forgotten, and is looked up afresh.
	EXPECT_FALSE(container_of_cgroup(first, "/user.slice", &c));

	// The paths are kept in a memory with its own limit, so the same overrun is repeated for it.
	for (__u64 id = first; id < first + CGROUP_PATHS_MAX + extra; id++)
		remember_cgroup_path(id, path_of(id));
	EXPECT_EQ(known_cgroup_paths(), (size_t)CGROUP_PATHS_MAX);
	EXPECT_EQ(known_cgroup_path(first + CGROUP_PATHS_MAX + extra - 1),
		  path_of(first + CGROUP_PATHS_MAX + extra - 1));
	// A forgotten path reads as an empty string.
	EXPECT_EQ(known_cgroup_path(first), "");
	// Covers every id used for the paths, including those already pushed out, so forgetting an
	// unknown id must be harmless. Nothing else is called before the counts are checked, so
	// forgetting a path has to drop the container remembered for that cgroup as well.
	for (__u64 id = first; id < first + CGROUP_PATHS_MAX + extra; id++)
		forget_cgroup_path(id);
	EXPECT_EQ(known_cgroup_paths(), 0u);
	EXPECT_EQ(known_container_cgroups(), 0u);
	unsetenv(CONTAINER_DIRS_ENV);
}

} // namespace
