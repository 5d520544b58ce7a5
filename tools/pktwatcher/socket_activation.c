/*
 * libpcap's static archive pulls in libdbus for its D-Bus capture source,
 * and libdbus asks libsystemd whether it was started by socket activation.
 * libsystemd ships no static library, and a packet tool never runs as a
 * D-Bus daemon: here no sockets are ever passed.
 */
int sd_listen_fds(int unset_environment);
int sd_is_socket(int fd, int family, int type, int listening);

int sd_listen_fds(int unset_environment)
{
	(void)unset_environment;
	return 0;
}

int sd_is_socket(int fd, int family, int type, int listening)
{
	(void)fd;
	(void)family;
	(void)type;
	(void)listening;
	return 0;
}
