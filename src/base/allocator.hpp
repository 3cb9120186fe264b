#pragma once

namespace tw {

// Makes the C library hand large blocks (1 MiB and over) back to the system
// when they are freed. A long-running agent reads a message of up to 8 MiB
// now and then; without this, glibc serves such blocks from its per-thread
// arenas after the first one and keeps them, and the resident size climbs
// by 8 MiB per arena that ever held one. Call once, at the start of main.
void returnLargeBlocksToSystem();

// Hands the free memory of the C library's heap back to the system, after
// a large short-lived structure (the parsed trust anchors: about a
// megabyte in small pieces) was freed; otherwise the freed pages stay with
// the process for good. Cheap enough for once per connection.
void returnFreeMemoryToSystem();

}  // namespace tw
