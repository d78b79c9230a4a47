#pragma once

// The kernel's own receive stamps for the HTTP client's reads, for a caller
// that times each byte's arrival (the rig's stream engine). Opt-in per
// thread: on a thread that asked, each socket a request goes out on is asked
// once for software receive stamps before it goes, every read of the
// response, its header's too, takes the stamp of the bytes it took, and a
// body read records it; the body's bytes that came with the header report
// the stamp of the header's read that brought them. Everywhere else the reads
// are as they were.
// Linux stamps TCP bytes as they come off the device and hands the stamp of
// the last bytes a receive took with the data (SO_TIMESTAMPNS), on the
// realtime clock.

#include <boost/asio/buffer.hpp>

#include <ctime>

#include "platform/io/socket.hpp"

namespace platform {

// The latest stamped receive on this thread: `kernel` false when the kernel
// gave no stamp with it (or the read took no bytes).
struct ReceiveStamp {
  bool kernel = false;
  timespec realtime{};
  int fd = -1;  // the socket the latest stamped receive read
};

// From now on the HTTP client's reads on this thread take their stamps.
void stampReceivesOnThisThread();
bool receivesStampedOnThisThread();
ReceiveStamp& lastReceiveStamp();

// Asks the kernel to stamp what `fd` receives; where it cannot, the reads
// come without stamps.
void askReceiveStamps(int fd);

// receiveNow, with the stamp of the bytes it took put in lastReceiveStamp().
Received receiveNowStamped(int fd, boost::asio::mutable_buffer buffer);

}  // namespace platform
