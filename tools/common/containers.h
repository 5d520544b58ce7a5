// Which container a cgroup v2 belongs to, from what the container runtimes
// leave on the host and nothing else (no daemon socket): the cgroup path
// kubelet, Docker and Podman give a container says its runtime, its id and,
// in Kubernetes, its pod's UID; the OCI config.json the runtime wrote for it
// (or Docker's and Podman's own records) says its name and its pod's.
//
// The runtimes' state directories are their defaults (/run/containerd,
// /run/containers/storage, /var/lib/containers/storage, /var/lib/docker)
// unless CALLMETER_RUNTIME_DIR names others (a colon-separated list), in each
// of which every runtime's layout is looked for: a host's directories
// mounted elsewhere, or a runtime started with state of its own.
#ifndef CONTAINERS_H
#define CONTAINERS_H

#include <linux/types.h>

#include <functional>
#include <string>
#include <vector>

#define CONTAINER_DIRS_ENV "CALLMETER_RUNTIME_DIR"
// What a pod's sandbox (its "pause" container) is called, as kubelet's own
// metrics call it; no container of a pod can be given this name.
#define CONTAINER_SANDBOX_NAME "POD"

struct container_t {
	std::string id;		   // the runtime's id: 64 hex digits
	std::string runtime;	   // "containerd", "cri-o", "docker", "podman"; "" not said
	std::string pod_uid;	   // its pod's UID; "" outside Kubernetes
	// From the runtime's files; "" where they say nothing (or were not
	// found yet).
	std::string name;	   // CONTAINER_SANDBOX_NAME for a sandbox
	std::string pod;
	std::string pod_namespace;
	bool sandbox = false;
	bool found = false;	   // the runtime's files were read
};

// Whether the cgroup path (from the hierarchy's root, or any part of it that
// ends with the container's own directory) is a container's, and which: the
// systemd forms ".../kubepods[-QOS]-pod<UID>.slice/<runtime>-<ID>.scope",
// "docker-<ID>.scope", "libpod-<ID>.scope", and the cgroupfs forms
// ".../kubepods/[QOS/]pod<UID>/<ID>", "/docker/<ID>", "/libpod_parent/
// libpod-<ID>". Monitor scopes (crio-conmon-<ID>, libpod-conmon-<ID>) are
// not containers.
bool container_of_path(const std::string &path, container_t *c);

// The state directories looked in, from the environment or the defaults.
std::vector<std::string> container_dirs(void);

// Fills the names of c (whose id and runtime container_of_path gave) from
// the runtime's files in dirs; false when none were found.
bool read_container_names(container_t *c, const std::vector<std::string> &dirs);

// Whether the cgroup id whose path is path is a container's (false for a
// path ""), and which in *out. Looked up once per cgroup and remembered; one
// whose files were not found is looked for again at most once a second, so
// that a container whose names are written after its cgroup is made gets
// them. Safe to call from several threads.
bool container_of_cgroup(__u64 id, const std::string &path, container_t *out);

// The cgroups container_of_cgroup remembers at most: every cgroup of the
// host is looked up when the hierarchy is walked, and a host that makes
// cgroups all the time must not grow the memory. The oldest (the smallest
// ids) go first.
#define CONTAINERS_KNOWN_MAX 16384
size_t known_container_cgroups(void);

// Drops every remembered cgroup but those in keep (the rows still shown), so
// that the memory follows the containers alive, not all that ever were.
void forget_containers(const std::vector<__u64> &keep);
// Drops what is remembered of one cgroup (removed, and reported for the last
// time).
void forget_container(__u64 id);

// "NAMESPACE/NAME" of its pod; "" when the pod's name is unknown.
std::string pod_label(const container_t &c);

// --container NAME|ID: its name, its id, or the first 12 or more digits of
// its id. --pod [NAMESPACE/]NAME: its pod's name (and namespace).
bool container_is(const container_t &c, const std::string &v);
bool pod_is(const container_t &c, const std::string &v);

// Calls f for every container cgroup below dir (the cgroup2 hierarchy's
// mount point, or a directory of it) with the cgroup's id, its path below
// dir and its container (names read as container_of_cgroup does).
void each_container_cgroup(const std::string &dir,
			   const std::function<void(__u64, const std::string &, const container_t &)> &f);

#endif
