#pragma once

// Giving the system back the memory that a burst of work freed.

namespace gripd {

// Returns to the system the whole pages inside the heap that freed blocks
// left unused. The allocator gives back only the top of its heap on its own,
// and the small blocks that outlive a burst (each held stream's) keep its
// top in place. Where the C library cannot, it does nothing.
void returnFreedMemory();

}  // namespace gripd
