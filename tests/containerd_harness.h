// Debian's containerd and runc for the tests: a daemon of the test's own,
// with its root, state, runc root and socket in a temporary directory (the
// machine's own containerd, if any, is never touched); images imported from
// OCI archives, such as one made from a root file system of busybox-static;
// containers run detached in the "k8s.io" namespace with `ctr run`, in the
// cgroup and with the annotations a test gives, as kubelet's runtime would.
// stop() (and the destructor, however a test ends) removes every container,
// task and shim, unmounts what is still mounted below the directory, removes
// the cgroup directories the containers' paths made and stops the daemon.
#ifndef CONTAINERD_HARNESS_H
#define CONTAINERD_HARNESS_H

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace containerd_harness {

// Why containerd cannot be started here ("" when it can): one of the
// programs it needs is not installed.
std::string missing_reason();

using file_list = std::vector<std::pair<std::string, std::string>>; // host path, path in image

// Makes a root file system in dir: busybox-static with its applets as links
// in /bin, the directories a container needs, and files (host path copied to
// the path given, executable). false with a reason.
bool make_busybox_rootfs(const std::string &dir, const file_list &files, std::string *why);

// Packs the root file system dir as an OCI image archive (one uncompressed
// layer) named name ("localhost/NAME:TAG"), with cmd as its command.
bool make_oci_archive(const std::string &rootfs, const std::string &name,
		      const std::vector<std::string> &cmd, const std::string &archive,
		      std::string *why);

struct container_opts {
	std::string image;	// "" : the image import_busybox made last
	std::string cgroup;	// ctr's --cgroup, a path of the cgroup hierarchies
	std::vector<std::pair<std::string, std::string>> annotations;
	std::vector<std::string> ctr_args; // further `ctr run` flags (--mount, --cap-add, ...)
	std::vector<std::string> command;  // "" : the image's own
	std::string log_file;		   // its stdout and stderr; "" : /dev/null
};

class daemon {
public:
	static constexpr const char *ns = "k8s.io";

	daemon() = default;
	~daemon();
	daemon(const daemon &) = delete;
	daemon &operator=(const daemon &) = delete;

	// Starts containerd (the CRI plugin off) and waits until ctr reaches it.
	bool start(std::string *error);
	// Imports an OCI (or Docker) archive into the namespace.
	bool import(const std::string &archive, std::string *error);
	// make_busybox_rootfs + make_oci_archive + import, as image name.
	bool import_busybox(const std::string &name, const file_list &files, std::string *error);
	// Runs a container detached, its output to /dev/null; *pid is its
	// first process on the host.
	bool run(const std::string &id, const container_opts &o, pid_t *pid, std::string *error);
	// Kills the container's processes, deletes its task and the container,
	// and removes the cgroup directories its path made (those that are
	// empty: containers of one pod share their parents).
	bool remove(const std::string &id, std::string *error);
	// `ctr --address SOCKET ARGS...` (with -n k8s.io when namespaced).
	testutil::run_result ctr(const std::vector<std::string> &args, bool namespaced = true);
	void stop();

	// The daemon's state directory: the bundles with each container's
	// config.json are in STATE/io.containerd.runtime.v2.task/k8s.io/ID/.
	std::string state_dir() const;
	std::string address() const;
	std::string log() const;
	std::string image() const { return last_image; }

private:
	std::unique_ptr<testutil::temp_dir> dir;
	pid_t pid = -1;
	std::string last_image;
	std::vector<std::string> containers;
	std::set<std::string> cgroups; // --cgroup paths of the containers run
	void remove_cgroup_dirs();
	void end_leftovers();
};

// The pod network a CNI plugin would give: a veth pair with one end in the
// container's network namespace (of its process task), a /30 of its own per
// test process and n (0 to 63); the host end is deleted on destruction.
struct pod_link {
	std::string host_end, pod_end, host_address, pod_address;

	bool make(pid_t task, std::string *why, int n = 0);
	~pod_link();
};

} // namespace containerd_harness

#endif
