/*
 * Turns a cgroup's id and path into the container behind it. The path alone decides whether there
 * is a container and gives its id, runtime and pod UID; the runtime's files, tried directory by
 * directory, only add names. container_of_cgroup joins the two steps and keeps the answers,
 * refusals included, in one map ordered by id and guarded by one mutex, which is not held while
 * files are read. The directory walk feeds that function with each directory's inode number and
 * relative path, and the small predicates at the end compare a result with a name or id given as
 * text.
 */
#include "containers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

static bool is_container_id(const std::string &s)
{
	// The exact length and lower case keep ordinary directory names from passing as ids. The casts
	// matter because the ctype functions are undefined for negative char values.
	if (s.size() != 64)
		return false;
	for (char ch : s)
		if (!isxdigit((unsigned char)ch) || isupper((unsigned char)ch))
			return false;
	return true;
}

static bool ends_with(const std::string &s, const std::string &end)
{
	// The size test comes first: without it the unsigned subtraction would wrap for a short s, and
	// compare would throw.
	return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

static bool starts_with(const std::string &s, const std::string &start)
{
	return s.compare(0, start.size(), start) == 0;
}

// The runtime a scope's or directory's prefix names; "" for a prefix that is
// no container's (the monitors, or anything else).
static std::string runtime_of_prefix(const std::string &prefix)
{
	static const std::map<std::string, std::string> runtimes = {
		{"cri-containerd", "containerd"},
		{"crio", "cri-o"},
		{"docker", "docker"},
		{"libpod", "podman"},
	};
	auto it = runtimes.find(prefix);
	return it == runtimes.end() ? "" : it->second;
}

// The pod UID a component of a Kubernetes path carries: the systemd form
// "kubepods[-QOS]-pod<UID>.slice" (its '-' written '_'; kind's has a
// "kubelet-" in front), the cgroupfs form "pod<UID>".
static std::string pod_uid_of(const std::string &comp, bool systemd)
{
	std::string uid;

	if (systemd) {
		size_t at = comp.rfind("-pod");
		if (comp.find("kubepods") == std::string::npos || !ends_with(comp, ".slice") ||
		    at == std::string::npos)
			return "";
		// 4 is the length of "-pod" and 6 that of ".slice". For "kubepods-pod12_ab.slice", at is
		// 8, so 5 characters are taken from position 12: "12_ab", which becomes "12-ab" below.
		uid = comp.substr(at + 4, comp.size() - 6 - (at + 4));
		for (char &ch : uid)
			if (ch == '_')
				ch = '-';
	} else if (starts_with(comp, "pod")) {
		uid = comp.substr(3);
	}
	for (char ch : uid)
		if (!isxdigit((unsigned char)ch) && ch != '-')
			return "";
	return uid;
}

// Works from the end of the path: the last component must yield an id and, if it has a prefix, a
// known runtime. Only then are the components above searched for a pod. *c is written on success
// only.
bool container_of_path(const std::string &path, container_t *c)
{
	std::vector<std::string> comps;
	std::stringstream in(path);
	std::string part;

	// A leading or doubled slash gives empty parts, which are dropped, so "/docker/ID" and
	// "docker/ID" read the same.
	while (std::getline(in, part, '/'))
		if (!part.empty())
			comps.push_back(part);
	if (comps.empty())
		return false;

	std::string last = comps.back();
	bool scope = ends_with(last, ".scope");
	if (scope)
		last.resize(last.size() - 6);
	// An id holds no '-', so the last one separates it from the prefix even when the prefix has
	// dashes itself: "cri-containerd-ID" splits into "cri-containerd" and ID, and "crio-conmon-ID"
	// gives "crio-conmon", which is no known runtime.
	size_t dash = last.rfind('-');
	std::string id = dash == std::string::npos ? last : last.substr(dash + 1);
	if (!is_container_id(id))
		return false;

	container_t out;
	out.id = id;
	if (dash != std::string::npos) {
		out.runtime = runtime_of_prefix(last.substr(0, dash));
		if (out.runtime.empty())
			return false;
	} else if (scope) {
		// A scope named by a bare id, with no runtime in front, is refused.
		return false;
	}

	// A pod's UID in the components above, and whether they are
	// kubelet's at all.
	bool kube = false;
	// Stops before the last component, which is the container's own. kube stays set once seen, so
	// a "pod..." directory counts only at or below a kubepods one; the deepest UID found wins.
	for (size_t i = 0; i + 1 < comps.size(); i++) {
		const std::string &comp = comps[i];
		bool systemd = ends_with(comp, ".slice");
		if (starts_with(comp, "kubepods") || (comp.find("-kubepods") != std::string::npos && systemd))
			kube = true;
		std::string uid = kube ? pod_uid_of(comp, systemd) : "";
		if (!uid.empty())
			out.pod_uid = uid;
	}
	// A bare id is a container only where its parent says whose.
	if (dash == std::string::npos) {
		// A path of one component has no parent. A bare id under a pod is accepted with runtime
		// left "", which makes read_container_names try every layout.
		const std::string &parent = comps.size() > 1 ? comps[comps.size() - 2] : "";
		if (parent == "docker")
			out.runtime = "docker";
		else if (out.pod_uid.empty())
			return false;
	}
	*c = out;
	return true;
}

std::vector<std::string> container_dirs(void)
{
	const char *env = getenv(CONTAINER_DIRS_ENV);
	std::vector<std::string> dirs;

	// Unset and empty both mean the defaults. A value of nothing but colons gives an empty list,
	// and then no files are looked for.
	if (!env || !*env)
		return {"/run/containerd", "/run/containers/storage", "/var/lib/containers/storage",
			"/var/lib/docker"};
	std::stringstream in(env);
	std::string d;
	while (std::getline(in, d, ':'))
		if (!d.empty())
			dirs.push_back(d);
	return dirs;
}

static bool read_json(const std::string &path, json *out)
{
	std::ifstream in(path);

	if (!in)
		return false;
	*out = json::parse(in, nullptr, false);
	// With exceptions turned off, a syntax error yields a discarded value instead of a throw.
	// Insisting on an object lets the callers use value(), which throws on other types.
	return !out->is_discarded() && out->is_object();
}

static std::string text_of(const json &obj, const char *key)
{
	auto it = obj.find(key);
	// A value that is not a string counts as absent, since get would throw on it.
	return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The first of keys that the annotations (or labels) carry.
static std::string first_of(const json &notes, std::initializer_list<const char *> keys)
{
	for (const char *k : keys) {
		std::string v = text_of(notes, k);
		if (!v.empty())
			return v;
	}
	return "";
}

// Names from the annotations of an OCI config.json (containerd's CRI,
// CRI-O) or the labels of a Docker container (the same keys kubelet sets).
static void names_of_annotations(const json &notes, container_t *c)
{
	// The callers pass on whatever type the key held, null included, so the check is made here.
	// Below, empty results leave the fields alone, so a name set earlier survives when the
	// annotations have none.
	if (!notes.is_object())
		return;
	std::string type = first_of(notes, {"io.kubernetes.cri.container-type",
					    "io.kubernetes.cri-o.ContainerType",
					    "io.kubernetes.docker.type"});
	c->sandbox = type == "sandbox" || type == "podsandbox";
	std::string name = first_of(notes, {"io.kubernetes.cri.container-name",
					    "io.kubernetes.container.name"});
	if (!name.empty())
		c->name = name;
	std::string pod = first_of(notes, {"io.kubernetes.cri.sandbox-name", "io.kubernetes.pod.name",
					   "io.kubernetes.cri-o.KubeName"});
	if (!pod.empty())
		c->pod = pod;
	std::string ns = first_of(notes, {"io.kubernetes.cri.sandbox-namespace",
					  "io.kubernetes.pod.namespace", "io.kubernetes.cri-o.Namespace"});
	if (!ns.empty())
		c->pod_namespace = ns;
	std::string uid = text_of(notes, "io.kubernetes.pod.uid");
	// The UID read from the path takes precedence; the annotation only fills a gap.
	if (c->pod_uid.empty() && !uid.empty())
		c->pod_uid = uid;
	// Done last, so that it replaces any name set above or by the caller.
	if (c->sandbox)
		c->name = CONTAINER_SANDBOX_NAME;
}

// containerd keeps each running task's bundle, config.json included, in
// STATE/io.containerd.runtime.v2.task/NAMESPACE/ID/ (v1.linux for the old
// shim).
static bool read_containerd(const std::string &dir, container_t *c)
{
	// The path does not say which containerd namespace holds the container, so each one is tried
	// until a readable config.json turns up under its id.
	for (const char *runtime : {"io.containerd.runtime.v2.task", "io.containerd.runtime.v1.linux"}) {
		std::string base = dir + "/" + runtime;
		DIR *d = opendir(base.c_str());
		if (!d)
			continue;
		// Kept in a flag rather than returned from the loop, so that closedir runs either way.
		bool found = false;
		while (struct dirent *e = readdir(d)) {
			json config;
			if (e->d_name[0] == '.' ||
			    !read_json(base + "/" + e->d_name + "/" + c->id + "/config.json", &config))
				continue;
			names_of_annotations(config.value("annotations", json::object()), c);
			found = true;
			break;
		}
		closedir(d);
		if (found)
			return true;
	}
	return false;
}

// CRI-O and Podman (containers/storage): the OCI config.json in
// STORAGE/overlay-containers/ID/userdata/; Podman's name is in the storage's
// record of its containers, overlay-containers/containers.json.
static bool read_storage(const std::string &dir, container_t *c)
{
	json config, list;
	bool found = false;

	if (read_json(dir + "/overlay-containers/" + c->id + "/userdata/config.json", &config)) {
		names_of_annotations(config.value("annotations", json::object()), c);
		found = true;
	}
	std::ifstream in(dir + "/overlay-containers/containers.json");
	// The storage's record is consulted only if the annotations gave no name.
	if (c->name.empty() && in) {
		list = json::parse(in, nullptr, false);
		// A failed parse is not an array either, so it ends up as an empty loop.
		for (const auto &e : list.is_array() ? list : json::array()) {
			if (!e.is_object() || text_of(e, "id") != c->id)
				continue;
			auto names = e.find("names");
			if (names != e.end() && names->is_array() && !names->empty() &&
			    (*names)[0].is_string())
				c->name = (*names)[0].get<std::string>();
			found = true;
		}
	}
	return found;
}

// Docker: DIR/containers/ID/config.v2.json, whose "Name" is "/NAME".
static bool read_docker(const std::string &dir, container_t *c)
{
	json config;

	if (!read_json(dir + "/containers/" + c->id + "/config.v2.json", &config))
		return false;
	std::string name = text_of(config, "Name");
	if (!name.empty() && name[0] == '/')
		name.erase(0, 1);
	// Set before the labels are read, so that a container name among them replaces Docker's own.
	c->name = name;
	auto inner = config.find("Config");
	if (inner != config.end() && inner->is_object())
		names_of_annotations(inner->value("Labels", json::object()), c);
	return true;
}

bool read_container_names(container_t *c, const std::vector<std::string> &dirs)
{
	const std::string &rt = c->runtime;

	// Directories are tried in order and the first hit ends the search. An empty runtime admits
	// all three layouts, but a hit does not fill it in.
	for (const std::string &dir : dirs) {
		if ((rt.empty() || rt == "containerd") && read_containerd(dir, c))
			return c->found = true;
		if ((rt.empty() || rt == "cri-o" || rt == "podman") && read_storage(dir, c))
			return c->found = true;
		if ((rt.empty() || rt == "docker") && read_docker(dir, c))
			return c->found = true;
	}
	return false;
}

namespace {
struct known_cgroup {
	bool container;
	container_t c;
	struct timespec looked; // when its files were last looked for
};
} // namespace

static std::mutex known_lock;
// The order by id is relied on: begin() is the oldest cgroup, the one to evict.
static std::map<__u64, known_cgroup> known;

static bool second_passed(const struct timespec &since, const struct timespec &now)
{
	// Whole seconds alone would be too coarse: from 10.9 to 11.2 they differ by 1, but only 0.3 s
	// have passed, so the nanoseconds decide. A difference of 2 or more is always enough.
	return now.tv_sec - since.tv_sec > 1 ||
	       (now.tv_sec - since.tv_sec == 1 && now.tv_nsec >= since.tv_nsec);
}

bool container_of_cgroup(__u64 id, const std::string &path, container_t *out)
{
	struct timespec now;
	container_t c;

	if (path.empty())
		return false;
	clock_gettime(CLOCK_MONOTONIC, &now);
	{
		std::lock_guard<std::mutex> hold(known_lock);
		auto it = known.find(id);
		// The remembered answer stands if the cgroup is no container, if its names were found, or
		// if the last look is under a second old. Otherwise the files are read again.
		if (it != known.end() &&
		    (!it->second.container || it->second.c.found || !second_passed(it->second.looked, now))) {
			*out = it->second.c;
			return it->second.container;
		}
	}
	// A cgroup's path never changes, so neither does what it says; only
	// the names may come later.
	bool container = container_of_path(path, &c);
	if (container)
		read_container_names(&c, container_dirs());
	std::lock_guard<std::mutex> hold(known_lock);
	// Two threads may have missed the same id and both read its files; the later one simply
	// replaces the entry. In a full map a new smallest id is itself evicted below, which is
	// harmless because *out is filled from the local copy.
	known[id] = {container, c, now};
	// Ids grow as cgroups are made: the smallest are the oldest, looked up
	// again if they are still asked for.
	while (known.size() > CONTAINERS_KNOWN_MAX)
		known.erase(known.begin());
	*out = c;
	return container;
}

void forget_containers(const std::vector<__u64> &keep)
{
	std::set<__u64> kept(keep.begin(), keep.end());
	std::lock_guard<std::mutex> hold(known_lock);

	// Erasing invalidates the iterator, so the loop advances by what erase returns. An empty keep
	// clears the map.
	for (auto it = known.begin(); it != known.end();)
		it = kept.count(it->first) ? std::next(it) : known.erase(it);
}

size_t known_container_cgroups(void)
{
	std::lock_guard<std::mutex> hold(known_lock);
	return known.size();
}

void forget_container(__u64 id)
{
	std::lock_guard<std::mutex> hold(known_lock);
	known.erase(id);
}

std::string pod_label(const container_t &c)
{
	if (c.pod.empty())
		return "";
	return c.pod_namespace.empty() ? c.pod : c.pod_namespace + "/" + c.pod;
}

bool container_is(const container_t &c, const std::string &v)
{
	if (v.empty())
		return false;
	// A sandbox can be matched by its id but not by name. Prefixes shorter than 12 digits match
	// nothing.
	return (!c.sandbox && v == c.name) || v == c.id || (v.size() >= 12 && starts_with(c.id, v));
}

bool pod_is(const container_t &c, const std::string &v)
{
	size_t slash = v.find('/');

	if (c.pod.empty())
		return false;
	// Without a slash the name matches in any namespace; "prod/api" needs both parts to be equal.
	if (slash == std::string::npos)
		return v == c.pod;
	return v.substr(0, slash) == c.pod_namespace && v.substr(slash + 1) == c.pod;
}

// Visits a directory before its children. rel is "" at the top, which is not reported itself, and
// "/a/b" further down. The mutex is not held while f runs, so f may call the forgetting functions.
static void walk(const std::string &top, const std::string &rel, int depth,
		 const std::function<void(__u64, const std::string &, const container_t &)> &f)
{
	std::string dir = top + rel;
	struct stat st;
	container_t c;
	DIR *d;

	// A cgroup removed since its parent was listed fails stat and is passed over. The depth limit
	// also bounds the directory streams held open, one per level.
	if (depth > 64 || stat(dir.c_str(), &st) != 0)
		return;
	// On cgroup2 a directory's inode number is its cgroup's id.
	if (!rel.empty() && container_of_cgroup(st.st_ino, rel, &c))
		f(st.st_ino, rel, c);
	d = opendir(dir.c_str());
	if (!d)
		return;
	// "." and ".." are directories too, and following them would revisit the same cgroups.
	while (struct dirent *e = readdir(d))
		if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			walk(top, rel + "/" + e->d_name, depth + 1, f);
	closedir(d);
}

void each_container_cgroup(const std::string &dir,
			   const std::function<void(__u64, const std::string &, const container_t &)> &f)
{
	walk(dir, "", 0, f);
}
