/* Probe-side map helpers. */
#ifndef MAPS_BPF_H
#define MAPS_BPF_H

#include <bpf/bpf_helpers.h>

#ifndef EEXIST
#define EEXIST 17
#endif

/* Returns the value stored under key, inserting init first when the key is
 * new. Another CPU may insert the same key between our lookup and our insert;
 * that is not an error, the second lookup finds its entry. Any other insert
 * failure (a full map) yields no value and sets *no_room, so that the caller
 * can count what it could not count. */
static __always_inline void *lookup_or_try_init(void *map, const void *key,
						const void *init, bool *no_room)
{
	void *val;
	long err;

	*no_room = false;
	val = bpf_map_lookup_elem(map, key);
	if (val)
		return val;

	err = bpf_map_update_elem(map, key, init, BPF_NOEXIST);
	if (err && err != -EEXIST) {
		*no_room = true;
		return 0;
	}

	return bpf_map_lookup_elem(map, key);
}

static __always_inline void *lookup_or_init(void *map, const void *key,
					    const void *init)
{
	bool no_room;

	return lookup_or_try_init(map, key, init, &no_room);
}

#endif
