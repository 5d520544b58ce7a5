/*
 * Builds busybox images, runs a private containerd on them through the `ctr` command line, and
 * takes everything down again. An image goes from a root file system directory through
 * digest-named blobs to an OCI archive, which the daemon imports and then runs by name. All paths
 * of the daemon derive from its temporary directory, which exists from start() to stop(), so
 * start() has to come before importing or running. The container ids and cgroup paths noted by
 * run() are what remove() and stop() work from. The pod link is separate and needs only the pid
 * that run() hands back.
 */
#include "containerd_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace containerd_harness {

namespace fs = std::filesystem;

// The harness calls containerd, ctr, busybox, tar and sha256sum by itself; runc and the shim are
// started on containerd's side when a container runs.
static const char *const needed[] = {"containerd", "ctr", "runc", "containerd-shim-runc-v2",
				     "busybox", "tar", "sha256sum"};

std::string missing_reason()
{
	for (const char *prog : needed)
		if (support::which(prog).empty())
			return std::string(prog) + " is not installed";
	return "";
}

// Looks the program up by name, so callers pass bare names and only the arguments. Each call gets
// 60 seconds unless the caller says otherwise.
static testutil::run_result run_prog(const std::string &prog, const std::vector<std::string> &args,
				     int timeout_ms = 60000)
{
	std::vector<std::string> argv = {support::which(prog)};
	argv.insert(argv.end(), args.begin(), args.end());
	testutil::run_opts o;
	o.timeout_ms = timeout_ms;
	return testutil::run(argv, o);
}

// Keeps error messages to one line. Without a newline find() gives npos, and substr() then returns
// the whole text, so empty or unterminated output works too.
static std::string first_line(const std::string &s)
{
	return s.substr(0, s.find('\n'));
}

bool make_busybox_rootfs(const std::string &dir, const file_list &files, std::string *why)
{
	// The error_code overloads do not throw, and each later call overwrites ec. A bin directory
	// that could not be made therefore shows up as the failed copy of busybox below.
	std::error_code ec;
	for (const char *d : {"bin", "dev", "proc", "sys", "tmp", "etc", "run"})
		fs::create_directories(dir + "/" + d, ec);
	std::string busybox = support::which("busybox");
	// No shared libraries are copied into the image, so this binary must be statically linked to
	// run there.
	fs::copy_file(busybox, dir + "/bin/busybox", fs::copy_options::overwrite_existing, ec);
	if (ec) {
		*why = "cannot copy " + busybox + ": " + ec.message();
		return false;
	}
	// The applets busybox itself lists, each a link to it.
	testutil::run_result list = run_prog("busybox", {"--list"});
	// The link target is the bare name "busybox", which resolves next to the link both here and
	// inside the container; a path with dir in it would dangle there. The applet called busybox is
	// skipped because that name is the binary itself. Failed links are not reported, so a link
	// left by an earlier call does no harm.
	for (const std::string &applet : testutil::split_lines(list.out))
		if (!applet.empty() && applet != "busybox")
			fs::create_symlink("busybox", dir + "/bin/" + applet, ec);
	std::ofstream(dir + "/etc/passwd") << "root:x:0:0:root:/:/bin/sh\n";
	std::ofstream(dir + "/etc/group") << "root:x:0:\n";
	for (const auto &f : files) {
		// The path in the image is taken relative to dir: "usr/bin/probe" lands in
		// dir/usr/bin/probe, and its parent directories are made first. If they cannot be made,
		// the copy fails and reports it.
		std::string to = dir + "/" + f.second;
		fs::create_directories(fs::path(to).parent_path(), ec);
		fs::copy_file(f.first, to, fs::copy_options::overwrite_existing, ec);
		if (ec || chmod(to.c_str(), 0755) != 0) {
			*why = "cannot copy " + f.first + " into the root file system";
			return false;
		}
	}
	return true;
}

// A blob of the archive's layout: stored under its digest, described by it.
struct blob {
	std::string digest; // "sha256:..."
	unsigned long long size = 0;
};

// Stores a copy of file in the layout under its bare hex digest and fills b with what a descriptor
// needs. It also creates blobs/sha256, so the layout directory exists once the first blob is in.
static bool add_blob(const std::string &layout, const std::string &file, blob *b,
		     std::string *why)
{
	testutil::run_result sum = run_prog("sha256sum", {file});
	// sha256sum prints 64 hex digits and then the file name. Shorter output, such as none at all,
	// fails the length check below.
	std::string hex = sum.out.substr(0, 64);
	std::error_code ec;
	if (sum.status != 0 || hex.size() != 64) {
		*why = "sha256sum " + file + " failed";
		return false;
	}
	b->digest = "sha256:" + hex;
	b->size = fs::file_size(file, ec);
	fs::create_directories(layout + "/blobs/sha256", ec);
	fs::copy_file(file, layout + "/blobs/sha256/" + hex, fs::copy_options::overwrite_existing,
		      ec);
	if (ec) {
		*why = "cannot store blob " + hex + ": " + ec.message();
		return false;
	}
	return true;
}

// Quotes s for JSON, escaping only quotes and backslashes: a"b becomes "a\"b". Control characters
// are copied as they are, so s must not contain them.
static std::string json_string(const std::string &s)
{
	std::string out = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

// Leaves the JSON object open on purpose: the caller adds the closing brace, after further members
// if it has some, as the index does with its annotations.
static std::string descriptor(const char *media_type, const blob &b)
{
	return std::string("{\"mediaType\":\"") + media_type + "\",\"digest\":\"" + b.digest +
	       "\",\"size\":" + std::to_string(b.size);
}

// Works from the inside out, because each document names the previous one by digest: the layer
// first, then the config, the manifest and last the index. Changing a document after its blob is
// stored would break the digest that refers to it.
bool make_oci_archive(const std::string &rootfs, const std::string &name,
		      const std::vector<std::string> &cmd, const std::string &archive,
		      std::string *why)
{
	testutil::temp_dir work;
	std::string layout = work.path + "/layout";
	std::string layer = work.path + "/layer.tar";
	// Owner and group are forced to 0 so that the files belong to root in the image, whichever
	// user built the directory.
	testutil::run_result tar = run_prog("tar", {"-C", rootfs, "--numeric-owner", "--owner=0",
						    "--group=0", "-cf", layer, "."});
	if (tar.status != 0) {
		*why = "tar of the root file system: " + first_line(tar.err);
		return false;
	}
	blob layer_blob, config_blob, manifest_blob;
	if (!add_blob(layout, layer, &layer_blob, why))
		return false;
	// The comma depends on cmd_json being empty, which is true just for the first argument, since
	// even an empty argument adds its two quotes. {"/bin/sh", "-c"} gives "/bin/sh","-c".
	std::string cmd_json;
	for (const std::string &a : cmd)
		cmd_json += (cmd_json.empty() ? "" : ",") + json_string(a);
	// diff_ids must hold the digest of the uncompressed layer. The layer is stored as a plain tar,
	// so its blob digest serves for both; compressing it would need two digests.
	std::string config = work.file(
		"config.json", "{\"architecture\":\"amd64\",\"os\":\"linux\",\"config\":{\"Env\":"
			       "[\"PATH=/bin\"],\"Cmd\":[" + cmd_json + "]},\"rootfs\":{\"type\":"
			       "\"layers\",\"diff_ids\":[\"" + layer_blob.digest + "\"]}}");
	if (!add_blob(layout, config, &config_blob, why))
		return false;
	std::string manifest = work.file(
		"manifest.json",
		"{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
		"\"config\":" + descriptor("application/vnd.oci.image.config.v1+json", config_blob) +
			"},\"layers\":[" +
			descriptor("application/vnd.oci.image.layer.v1.tar", layer_blob) + "}]}");
	if (!add_blob(layout, manifest, &manifest_blob, why))
		return false;
	// The tag is what follows the last colon: "localhost/harness:42" gives "42". Without a colon
	// the start is name.size(), which gives an empty tag.
	std::string tag = name.substr(name.rfind(':') == std::string::npos ? name.size()
									   : name.rfind(':') + 1);
	// These temporary streams close at the end of their statements, so both files are complete
	// before tar reads them.
	std::ofstream(layout + "/oci-layout") << "{\"imageLayoutVersion\":\"1.0.0\"}";
	std::ofstream(layout + "/index.json")
		<< "{\"schemaVersion\":2,\"manifests\":["
		<< descriptor("application/vnd.oci.image.manifest.v1+json", manifest_blob)
		<< ",\"annotations\":{\"io.containerd.image.name\":" << json_string(name)
		<< ",\"org.opencontainers.image.ref.name\":" << json_string(tag) << "}}]}";
	tar = run_prog("tar", {"-C", layout, "-cf", archive, "oci-layout", "index.json", "blobs"});
	if (tar.status != 0) {
		*why = "tar of the image layout: " + first_line(tar.err);
		return false;
	}
	return true;
}

// For a daemon that was never started, or is already stopped, stop() returns at once.
daemon::~daemon()
{
	stop();
}

// Empty before start() and after stop(), as address() and log() are, because the directory exists
// only between them.
std::string daemon::state_dir() const
{
	return dir ? dir->path + "/state" : "";
}

std::string daemon::address() const
{
	return dir ? dir->path + "/containerd.sock" : "";
}

std::string daemon::log() const
{
	return dir ? testutil::read_file(dir->path + "/containerd.log") : "";
}

// The global flags go before the subcommand, where ctr expects them; the caller's args begin with
// the subcommand.
testutil::run_result daemon::ctr(const std::vector<std::string> &args, bool namespaced)
{
	std::vector<std::string> all = {"--address", address()};
	if (namespaced)
		all.insert(all.end(), {"-n", ns});
	all.insert(all.end(), args.begin(), args.end());
	return run_prog("ctr", all);
}

bool daemon::start(std::string *error)
{
	// Ends an earlier run of the same object first, so calling start() twice gives a fresh daemon
	// in a new directory. The directory must be set before the config is built, since address()
	// reads it.
	stop();
	dir = std::make_unique<testutil::temp_dir>();
	if (dir->path.empty()) {
		*error = "cannot make a temporary directory";
		return false;
	}
	// Only what ctr needs: no CRI (it would look for CNI and a kubelet), no
	// debug or metrics socket, nothing below /var/lib or /run/containerd.
	std::string config = dir->file("config.toml",
				       "version = 2\n"
				       "root = \"" + dir->path + "/root\"\n"
				       "state = \"" + dir->path + "/state\"\n"
				       "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
				       "[grpc]\n"
				       "  address = \"" + address() + "\"\n"
				       "[ttrpc]\n"
				       "  address = \"" + address() + ".ttrpc\"\n"
				       "[debug]\n"
				       "  address = \"\"\n"
				       "[metrics]\n"
				       "  address = \"\"\n");
	std::string logfile = dir->path + "/containerd.log";
	std::string containerd = support::which("containerd");
	// The daemon dies with the test, however the test ends.
	pid = testutil::start_daemon({containerd, "--config", config}, logfile);
	if (pid < 0) {
		*error = "fork failed";
		return false;
	}
	// Up to 200 rounds with 50 ms between them, so at least 10 seconds, plus the time the ctr
	// calls take.
	for (int i = 0; i < 200; i++) {
		int status;
		// waitpid() has reaped the process here, so pid is cleared: stop() must not signal a
		// number that the system may give to another process. The directory stays until stop(), so
		// log() can still be read.
		if (waitpid(pid, &status, WNOHANG) == pid) {
			pid = -1;
			*error = "containerd exited: " + first_line(log());
			return false;
		}
		// The socket file can exist before the daemon answers on it, so a successful `ctr version`
		// decides.
		if (access(address().c_str(), F_OK) == 0 && ctr({"version"}, false).status == 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	*error = "containerd did not answer: " + first_line(log());
	// Comes after the message is built, because stop() drops the directory that log() reads.
	stop();
	return false;
}

bool daemon::import(const std::string &archive, std::string *error)
{
	testutil::run_result r = ctr({"images", "import", archive});
	if (r.status != 0) {
		*error = "ctr images import: " + first_line(r.err);
		return false;
	}
	return true;
}

bool daemon::import_busybox(const std::string &name, const file_list &files, std::string *error)
{
	if (!dir) {
		*error = "containerd is not started";
		return false;
	}
	std::string rootfs = dir->path + "/busybox-rootfs";
	std::string archive = dir->path + "/busybox-image.tar";
	// The steps run in order and the first failure ends the chain, with that step's own reason in
	// error.
	if (!make_busybox_rootfs(rootfs, files, error) ||
	    !make_oci_archive(rootfs, name, {"/bin/sh"}, archive, error) || !import(archive, error))
		return false;
	std::error_code ec;
	fs::remove_all(rootfs, ec);
	fs::remove(archive, ec);
	// Set only after a successful import, so run() does not fall back on an image that failed to
	// load.
	last_image = name;
	return true;
}

// The task's first process, as `ctr tasks ls` shows it ("ID PID STATUS").
static pid_t task_pid(const std::string &listing, const std::string &id)
{
	// The heading line is passed over because its first word is not the id. The id has to match
	// the whole word, so "c-1" does not find "c-10".
	for (const std::string &line : testutil::split_lines(listing)) {
		std::istringstream in(line);
		std::string task, pid_text;
		if (in >> task >> pid_text && task == id)
			return (pid_t)atoi(pid_text.c_str());
	}
	return -1;
}

bool daemon::run(const std::string &id, const container_opts &o, pid_t *pid_out,
		 std::string *error)
{
	// Uses dir without a check, so start() must have succeeded before.
	std::vector<std::string> args = {"run", "-d", "--runc-root", dir->path + "/runc"};
	if (o.log_file.empty())
		args.push_back("--null-io");
	else
		args.insert(args.end(), {"--log-uri", "file://" + o.log_file});
	if (!o.cgroup.empty()) {
		args.insert(args.end(), {"--cgroup", o.cgroup});
		cgroups.insert(o.cgroup);
	}
	for (const auto &a : o.annotations)
		args.insert(args.end(), {"--annotation", a.first + "=" + a.second});
	args.insert(args.end(), o.ctr_args.begin(), o.ctr_args.end());
	// The order matters to ctr: flags first, then the image, the id and the command. An empty
	// command adds nothing and leaves the image's own.
	args.push_back(o.image.empty() ? last_image : o.image);
	args.push_back(id);
	args.insert(args.end(), o.command.begin(), o.command.end());
	// Noted before ctr runs, as the cgroup is above, so that a run that fails halfway is still
	// cleaned up by stop().
	containers.push_back(id);
	testutil::run_result r = ctr(args);
	if (r.status != 0) {
		*error = "ctr run " + id + ": " + first_line(r.err);
		return false;
	}
	// Waits about 5 seconds for the task to be listed with a pid above 0.
	for (int i = 0; i < 100; i++) {
		pid_t p = task_pid(ctr({"tasks", "ls"}).out, id);
		if (p > 0) {
			*pid_out = p;
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	*error = "container " + id + " has no running task";
	return false;
}

bool daemon::remove(const std::string &id, std::string *error)
{
	// The result is ignored: the task may have ended already, and the delete below decides.
	ctr({"tasks", "kill", "-a", "-s", "SIGKILL", id});
	testutil::run_result r;
	// The kill is asynchronous: the task is deleted once it has stopped.
	for (int i = 0; i < 100; i++) {
		// "not found" counts as done, here and for the container, so removing something already
		// gone succeeds.
		r = ctr({"tasks", "delete", "-f", id});
		if (r.status == 0 || r.err.find("not found") != std::string::npos)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	r = ctr({"containers", "delete", id});
	bool ok = r.status == 0 || r.err.find("not found") != std::string::npos;
	if (!ok && error)
		*error = "ctr containers delete " + id + ": " + first_line(r.err);
	containers.erase(std::remove(containers.begin(), containers.end(), id), containers.end());
	// Tries the paths of all containers run so far, not just this one's. Directories still in use
	// refuse the rmdir and stay.
	remove_cgroup_dirs();
	return ok;
}

// Mount points of the cgroup hierarchies (every v1 controller and cgroup2).
static std::vector<std::string> cgroup_mounts()
{
	std::vector<std::string> mounts;
	for (const std::string &line : testutil::split_lines(testutil::read_file("/proc/self/mountinfo"))) {
		// A mountinfo line has the mount point as its fifth field, then a varying number of
		// optional fields up to a lone "-", and the file system type right after it. That is why
		// the type is found by the dash and not by position.
		std::istringstream in(line);
		std::string f[5], word;
		for (auto &x : f)
			in >> x;
		while (in >> word && word != "-")
			;
		std::string type;
		in >> type;
		if (type == "cgroup" || type == "cgroup2")
			mounts.push_back(f[4]);
	}
	return mounts;
}

void daemon::remove_cgroup_dirs()
{
	std::vector<std::string> mounts = cgroup_mounts();
	for (const std::string &path : cgroups) {
		for (const std::string &m : mounts) {
			// The leaf first, then each parent while it is empty: a
			// parent another container or another test still uses
			// stays.
			fs::path p = m + "/" + path;
			// The size test stops the climb at the mount point. With m "/sys/fs/cgroup" and path
			// "/a.slice/b.scope", b.scope goes first, then a.slice, and the next parent is m
			// itself, which ends the loop. ENOENT lets the climb go on where a hierarchy lacks the
			// leaf or it is already gone.
			while (p.string().size() > m.size() + 1 &&
			       (rmdir(p.c_str()) == 0 || errno == ENOENT))
				p = p.parent_path();
		}
	}
}

// What a daemon killed before it could clean up leaves: shims (which run in
// a session of their own) and the containers' processes, by their ids; the
// containers' mounts below the directory.
void daemon::end_leftovers()
{
	std::string sock = address();
	DIR *proc = opendir("/proc");
	for (dirent *e = proc ? readdir(proc) : nullptr; e; e = readdir(proc)) {
		// Entries of /proc that are not processes give 0 from atoi() and are skipped.
		pid_t p = (pid_t)atoi(e->d_name);
		if (p <= 0 || p == getpid())
			continue;
		std::string cmdline = testutil::read_file("/proc/" + std::string(e->d_name) + "/cmdline");
		// Arguments in cmdline end in NUL bytes. Turned into spaces, they let the search ask for
		// the socket path followed by a space, that is, as the end of an argument, so a longer
		// name such as the ".ttrpc" socket does not match.
		std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
		if (cmdline.find("containerd-shim") != std::string::npos &&
		    cmdline.find(sock + " ") != std::string::npos)
			kill(p, SIGKILL);
	}
	if (proc)
		closedir(proc);
	// Only pids above 0 are signalled, since kill() with 0 would hit the test's own process group.
	for (const std::string &m : cgroup_mounts())
		for (const std::string &path : cgroups)
			for (const std::string &line :
			     testutil::split_lines(testutil::read_file(m + "/" + path + "/cgroup.procs")))
				if (atoi(line.c_str()) > 0)
					kill((pid_t)atoi(line.c_str()), SIGKILL);
	std::vector<std::string> below;
	for (const std::string &line : testutil::split_lines(testutil::read_file("/proc/self/mountinfo"))) {
		std::istringstream in(line);
		std::string f[5];
		for (auto &x : f)
			in >> x;
		// The slash is part of the comparison, so "/tmp/ab/x" is not taken as being below
		// "/tmp/a".
		if (f[4].compare(0, dir->path.size() + 1, dir->path + "/") == 0)
			below.push_back(f[4]);
	}
	// Goes backwards so that later mounts, which may lie on top of or inside earlier ones, are
	// detached first. MNT_DETACH works even while a mount is busy.
	for (auto it = below.rbegin(); it != below.rend(); ++it)
		umount2(it->c_str(), MNT_DETACH);
}

void daemon::stop()
{
	if (!dir)
		return;
	if (pid > 0) {
		// A copy, because remove() erases from containers while this loop runs.
		std::vector<std::string> ids = containers;
		for (const std::string &id : ids)
			remove(id, nullptr);
		kill(pid, SIGTERM);
		int status;
		bool gone = false;
		// Gives the daemon about 5 seconds to end on SIGTERM; after that SIGKILL, and a blocking
		// wait that reaps it.
		for (int i = 0; i < 200 && !gone; i++) {
			gone = waitpid(pid, &status, WNOHANG) == pid;
			if (!gone)
				std::this_thread::sleep_for(std::chrono::milliseconds(25));
		}
		if (!gone) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
		}
		pid = -1;
	}
	// Runs even when the daemon is already dead, and needs both cgroups and dir, so these are
	// cleared only at the end.
	end_leftovers();
	// Processes just killed leave their cgroups a moment later.
	for (int i = 0; i < 40; i++) {
		remove_cgroup_dirs();
		bool left = false;
		for (const std::string &m : cgroup_mounts())
			for (const std::string &path : cgroups)
				left = left || access((m + "/" + path).c_str(), F_OK) == 0;
		if (!left)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(25));
	}
	containers.clear();
	cgroups.clear();
	dir.reset();
}

bool pod_link::make(pid_t task, std::string *why, int n)
{
	const std::string tag = std::to_string(n) + "x" + std::to_string(getpid() % 100000);
	const std::string net = "10.233." + std::to_string(getpid() % 250) + ".";
	host_end = "h33h" + tag;
	pod_end = "h33c" + tag;
	host_address = net + std::to_string(4 * n + 1);
	pod_address = net + std::to_string(4 * n + 2);
	// The order matters: the pod end gets its address only after the move, because changing the
	// network namespace drops addresses. nsenter -n switches just the network namespace, so the
	// host's own ip program runs and the image needs none.
	const std::vector<std::vector<std::string>> steps = {
		{"/sbin/ip", "link", "add", host_end, "type", "veth", "peer", "name", pod_end},
		{"/sbin/ip", "link", "set", pod_end, "netns", std::to_string(task)},
		{"/sbin/ip", "addr", "add", host_address + "/30", "dev", host_end},
		{"/sbin/ip", "link", "set", host_end, "up"},
		{"/usr/bin/nsenter", "-t", std::to_string(task), "-n", "/sbin/ip", "addr", "add",
		 pod_address + "/30", "dev", pod_end},
		{"/usr/bin/nsenter", "-t", std::to_string(task), "-n", "/sbin/ip", "link", "set",
		 pod_end, "up"},
	};
	for (const auto &argv : steps) {
		testutil::run_result r = testutil::run(argv);
		if (r.status != 0) {
			*why = argv[1] + " " + argv[2] + ": " + r.err;
			return false;
		}
	}
	return true;
}

// Deleting one end of a veth pair removes the other too. make() sets host_end before its first
// step, so a link made only in part is also deleted; an empty name means make() was not called.
pod_link::~pod_link()
{
	if (!host_end.empty())
		testutil::run({"/sbin/ip", "link", "del", host_end});
}

} // namespace containerd_harness
