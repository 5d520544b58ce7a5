// The containerd harness itself: a container of the busybox image runs in
// exactly the cgroup asked for, its bundle carries the annotations given,
// and once the harness stops nothing of it is left on the machine (no
// process, no mount, no cgroup directory, no daemon).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "containerd_harness.h"
#include "testutil.h"

namespace {

bool alive(pid_t pid)
{
	return kill(pid, 0) == 0;
}

// The command lines of the processes that mention text (the daemon and its
// shims name the test's directory), one a line.
std::string processes_naming(const std::string &text)
{
	std::string found;
	DIR *proc = opendir("/proc");
	for (dirent *e = proc ? readdir(proc) : nullptr; e; e = readdir(proc)) {
		if (atoi(e->d_name) <= 0)
			continue;
		std::string cmdline = testutil::read_file("/proc/" + std::string(e->d_name) + "/cmdline");
		std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
		if (cmdline.find(text) != std::string::npos)
			found += cmdline + "\n";
	}
	if (proc)
		closedir(proc);
	return found;
}

TEST(ContainerdHarness, RunsInTheCgroupGivenAndLeavesNothing)
{
	REQUIRE_KERNEL();
	SKIP_OR_FAIL_UNLESS(containerd_harness::missing_reason());
	std::string tag = std::to_string(getpid());
	std::string cgroup = "/harness-" + tag + ".slice/harness-" + tag + "-pod1.slice/cri-containerd-" +
			     std::string(64 - tag.size(), 'a') + tag + ".scope";
	std::string mount_seen, state, cgdir;
	pid_t daemon_pid = -1, task = -1;
	{
		containerd_harness::daemon d;
		std::string error;
		ASSERT_TRUE(d.start(&error)) << error;
		ASSERT_TRUE(d.import_busybox("localhost/harness:" + tag, {}, &error)) << error;
		containerd_harness::container_opts o;
		o.cgroup = cgroup;
		o.annotations = {{"io.kubernetes.cri.container-name", "web"}};
		o.command = {"/bin/sleep", "600"};
		ASSERT_TRUE(d.run("c-" + tag, o, &task, &error)) << error << "\n" << d.log();
		std::string self = testutil::read_file("/proc/" + std::to_string(task) + "/cgroup");
		EXPECT_NE(self.find("0::" + cgroup + "\n"), std::string::npos) << self;
		state = d.state_dir();
		std::string bundle = state + "/io.containerd.runtime.v2.task/k8s.io/c-" + tag;
		EXPECT_NE(testutil::read_file(bundle + "/config.json")
				  .find("\"io.kubernetes.cri.container-name\":\"web\""),
			  std::string::npos);
		mount_seen = testutil::read_file("/proc/self/mountinfo");
		EXPECT_NE(mount_seen.find(bundle + "/rootfs"), std::string::npos);
		// A second container started and stopped before the end.
		pid_t other = -1;
		o.cgroup = cgroup + "-2";
		ASSERT_TRUE(d.run("d-" + tag, o, &other, &error)) << error;
		ASSERT_TRUE(d.remove("d-" + tag, &error)) << error;
		EXPECT_FALSE(alive(other));
		EXPECT_TRUE(alive(task));
	}
	for (int i = 0; i < 100 && alive(task); i++)
		usleep(10000);
	EXPECT_FALSE(alive(task));
	EXPECT_EQ(testutil::read_file("/proc/self/mountinfo").find(state), std::string::npos);
	EXPECT_NE(access(state.c_str(), F_OK), 0);
	for (const char *h : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/memory", "/sys/fs/cgroup/pids",
			      "/sys/fs/cgroup"}) {
		std::string top = std::string(h) + "/harness-" + tag + ".slice";
		EXPECT_NE(access(top.c_str(), F_OK), 0) << top << " is left";
	}
	EXPECT_EQ(processes_naming(state.substr(0, state.rfind('/'))), "");
}

} // namespace
