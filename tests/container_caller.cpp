// Runs inside a test's container (a static executable, the image has no C
// library): each time the file GO appears, makes the system call NR N times,
// removes GO and creates GO.done; runs until it is killed. The calls are
// made only on cue, so that a test can start the tool first and count them
// exactly, as often as it starts the tool.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
	if (argc != 4)
		return 2;
	long nr = atol(argv[1]), n = atol(argv[2]);
	std::string go = argv[3], done = go + ".done";
	for (;;) {
		while (access(go.c_str(), F_OK) != 0)
			usleep(5000);
		for (long i = 0; i < n; i++)
			syscall(nr);
		unlink(go.c_str());
		int fd = open(done.c_str(), O_WRONLY | O_CREAT, 0644);
		if (fd >= 0)
			close(fd);
	}
}
