/*
 * Packs a folder's regular files into a tar held in memory, and serves that tar over HTTP for a
 * limited time. The serving coroutine listens, registers its handler on the caller's router,
 * starts the accept loop and then sleeps on a timer. The handler builds the tar afresh for each
 * permitted request, so a download shows the folder as it is at that moment. When the timer ends
 * the acceptor is closed, which ends the loop, though a response already under way may still use
 * the router.
 */
#include "rig/report/archive.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/http/server/plain_response.hpp"
#include "rig/cluster/token.hpp"

namespace rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = platform::http;
using platform::Error;

namespace {

// A folder of gigabytes is not one a coordinator writes: its clients' logs
// are the agents'.
constexpr std::uintmax_t tarLimit = std::uintmax_t{1} << 30;

// The write callback libarchive hands its output to; out is the string given to
// archive_write_open. Returning n says that all the bytes were taken, as a smaller count would
// have the rest offered again.
la_ssize_t appendTo(archive*, void* out, const void* bytes, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::pair<std::string, Error> reportTar(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  std::uintmax_t total = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    files.push_back(entry.path());
    total += entry.file_size(ec);
  }
  if (ec) return {"", Error("cannot read the report folder " + dir + ": " + ec.message())};
  if (total > tarLimit) return {"", Error("the report folder " + dir + " holds more than 1 GiB")};
  // Directory order is unspecified; sorting gives the tar's entries a stable order.
  std::sort(files.begin(), files.end());

  std::string out;
  // Declared after out, so it is destroyed first: freeing an archive that an early return left
  // open can still write through appendTo into out.
  std::unique_ptr<archive, int (*)(archive*)> tar(archive_write_new(), archive_write_free);
  archive_write_set_format_ustar(tar.get());
  // Keeps libarchive from padding the last block to its full block size. This has to be set before
  // the archive is opened.
  archive_write_set_bytes_in_last_block(tar.get(), 1);
  if (archive_write_open(tar.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    return {"", Error(std::string("cannot make a tar: ") + archive_error_string(tar.get()))};
  }
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string bytes = content.str();
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), ("rig-report/" + file.filename().string()).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // A tar header comes before its data and states its length. The size is that of the bytes
    // already read, so a file that grows meanwhile cannot make the two disagree.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    auto modified = fs::last_write_time(file, ec);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified).time_since_epoch());
    archive_entry_set_mtime(entry.get(), seconds.count(), 0);
    if (archive_write_header(tar.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(tar.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
      return {"", Error("cannot add " + file.string() + " to the tar: " + archive_error_string(tar.get()))};
    }
  }
  // Closing writes the end of the archive into out, so it must come before out is moved away.
  if (archive_write_close(tar.get()) != ARCHIVE_OK) {
    return {"", Error(std::string("cannot finish the tar: ") + archive_error_string(tar.get()))};
  }
  return {std::move(out), Error()};
}

asio::awaitable<Error> serveReportTar(asio::io_context& io, http::Router& router, std::string listen, std::string dir,
                                      std::chrono::seconds time, std::string token) {
  auto [listening, error] = http::listen(io, listen);
  if (error) co_return error.wrap("cannot serve the report on " + listen + ": ");
  // The serving loop outlives this frame by a moment: it ends on the close.
  auto acceptor = std::make_shared<http::tcp::acceptor>(std::move(listening));
  // The router keeps this handler after the coroutine has returned, so dir and token are captured
  // by value.
  router.handle("/report.tar", [dir, token](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.method != "GET") co_return co_await http::writePlainText(w, 405, "GET /report.tar");
    if (!cluster::authorized(r, token, "")) co_return co_await http::writePlainText(w, 401, "the run token is needed");
    // Built without suspending, and before any header is sent, so that a failure can still be
    // answered with a 500.
    auto [tar, error] = reportTar(dir);
    if (error) co_return co_await http::writePlainText(w, 500, error.text());
    w.header().set("Content-Type", "application/x-tar");
    w.header().set("Content-Disposition", "attachment; filename=\"rig-report.tar\"");
    w.writeHeader(200);
    co_await w.write(tar);
  });
  asio::co_spawn(
      io, [acceptor, &router]() -> asio::awaitable<void> { co_await http::serve(*acceptor, router); }, asio::detached);
  asio::steady_timer timer(io, time);
  // as_tuple turns a cancelled wait into a value instead of an exception, so the acceptor is
  // closed in that case too.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  acceptor->close();
  co_return Error();
}

}  // namespace rig
