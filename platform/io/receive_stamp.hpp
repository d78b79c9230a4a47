#pragma once

// The kernel's own receive stamps for the HTTP client's body reads, for a
// caller that times each byte's arrival (the rig's stream engine). Opt-in per
// thread: on a thread that asked, each socket a response body is read from
// is asked once for software receive stamps, and every body read records the
// stamp of the bytes it took; everywhere else the reads are as they were.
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

// From now on the HTTP client's body reads on this thread record their stamps.
void stampReceivesOnThisThread();
bool receivesStampedOnThisThread();
ReceiveStamp& lastReceiveStamp();

// Asks the kernel to stamp what `fd` receives; where it cannot, the reads
// come without stamps.
void askReceiveStamps(int fd);

// receiveNow, with the stamp of the bytes it took put in lastReceiveStamp().
Received receiveNowStamped(int fd, boost::asio::mutable_buffer buffer);

}  // namespace platform
