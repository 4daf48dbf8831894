// Requests that break HTTP's rules, sent as raw bytes to the running program: each gets
// its refusal (400, or 501 for a transfer coding the service cannot decode) and a closed
// connection, with a log line naming the client. The TLS port
// answers plain HTTP in plain text and speaks only forward-secret AEAD suites.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "proxy/http/chunk_lines.h"
#include "proxy/http/header_lines.h"
#include "proxy_process.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace hearthkin::proxy {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::basic;
using testing::FakeUpstream;
using testing::post;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// A connection whose reads give up after 30 s rather than hang the test.
int connect_with_read_limit(const std::string& source, int port) {
  // A negative descriptor from connect_from is handed back untouched, so callers only need to test
  // for fd < 0.
  int fd = testing::connect_from(source, port);
  if (fd < 0)
    return fd;
  // With SO_RCVTIMEO set, a blocking recv fails after 30 s instead of waiting forever; exchange's
  // own 20 s deadline normally ends its loop first.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The result of one exchange: the first answer read off the connection, and whether the connection
// then ended.
struct Exchange {
  // Set only once a whole answer (head plus Content-Length bytes) has arrived with an "HTTP/1.1
  // nnn " status line.
  int status = 0;  // 0: no answer
  std::string body;
  // Set when recv returns 0 or an error, whether or not a whole answer came first.
  bool closed = false;  // the service ended the connection after its answer
};

// Sends `request` as it is (and then each of `later`, a moment apart, so that the service
// reads it in pieces), reads one answer (a head and its Content-Length bytes), then waits
// a while for the service to close the connection.
Exchange exchange(const std::string& source, int port, std::string_view request,
                  const std::vector<std::string>& later = {}) {
  // A failed connect returns status 0, an empty body and closed false, so every expectation on the
  // answer fails.
  Exchange out;
  int fd = connect_with_read_limit(source, port);
  if (fd < 0)
    return out;
  // TCP_NODELAY stops the kernel from holding small sends back to merge them, so each piece in
  // `later` leaves as its own segment and the service is likelier to see the request cut where the
  // test cuts it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  for (const std::string& piece : later) {
    // The 200 ms gap gives the service time to read and check what it has before the next piece
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
  }
  // Every byte received is appended here, including anything after the first answer; only the
  // first answer is parsed.
  std::string data;
  // The deadline bounds the whole read loop, so a service that answers but never closes costs the
  // test at most 20 s.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // Stays npos until a full answer is parsed; after that the loop only keeps reading to learn
  // whether the connection closes.
  std::size_t answer_end = std::string::npos;
  while (Clock::now() < deadline) {
    // Parsing runs at the top of each pass, before the next recv. Bytes that arrive just before
    // the close are therefore parsed on the following pass, ahead of the recv that reports the
    // close.
    std::size_t head_end = data.find("\r\n\r\n");
    if (answer_end == std::string::npos && head_end != std::string::npos) {
      std::smatch m;
      std::string head = data.substr(0, head_end);
      std::size_t length = 0;
      // The match is case-insensitive and takes the first Content-Length in the head. With none,
      // the length stays 0 and the answer is taken to end at its blank line.
      if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)", std::regex::icase)))
        length = std::stoul(m[1]);
      // Example: a head ending at offset 40 with "Content-Length: 12" needs 40 + 4 + 12 = 56 bytes
      // in `data` before the answer counts as whole.
      if (data.size() >= head_end + 4 + length) {
        answer_end = head_end + 4 + length;
        // Only an HTTP/1.1 status line is recognised; any other status line leaves status at 0
        // even though the answer is complete.
        if (std::regex_search(head, m, std::regex("^HTTP/1\\.1 ([0-9]{3}) ")))
          out.status = std::stoi(m[1]);
        out.body = data.substr(head_end + 4, length);
      }
    }
    // A 100 ms poll keeps the loop returning to the deadline check and the parse step when nothing
    // arrives.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Both an orderly close (0) and a failed read (negative) end the loop and count as the service
    // having closed.
    if (n <= 0) {
      out.closed = true;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer_end == std::string::npos)
    out.status = 0;
  ::close(fd);
  return out;
}

// Every way of cutting a header into two reads finds the same fault as reading it whole.
TEST(HeaderLineCheck, FindsTheSameFaultWhereverTheHeaderIsCut) {
  // A header, and the fault the checker must report for it however it is split.
  struct Case {
    std::string header;
    HeaderLineFault fault;
  };
  // The cases cover folds by tab and by space, a fold on the first field line, bare LFs
  // everywhere, mixed or leading, and one clean header whose value holds a tab and spaces. That
  // last one shows that whitespace inside a value is not a fold.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: p\r\nAccept: a,\r\n\tb\r\n\r\n", HeaderLineFault::folded_line},
      {"GET / HTTP/1.1\r\nHost: p\r\nAccept: a,\r\n b\r\n\r\n", HeaderLineFault::folded_line},
      {"GET / HTTP/1.1\r\n Host: p\r\n\r\n", HeaderLineFault::folded_line},
      {"GET / HTTP/1.1\nHost: p\n\n", HeaderLineFault::bare_line_feed},
      {"GET / HTTP/1.1\r\nHost: p\nX: y\r\n\r\n", HeaderLineFault::bare_line_feed},
      {"\nGET / HTTP/1.1\r\n\r\n", HeaderLineFault::bare_line_feed},
      {"GET / HTTP/1.1\r\nHost: p\r\nX: a b\t c\r\n\r\n", HeaderLineFault::none},
  };
  for (const Case& c : cases) {
    // The cut runs from 0 to the full size inclusive. Cut 0 feeds an empty prefix first, and the
    // last cut feeds the whole header twice.
    for (std::size_t cut = 0; cut <= c.header.size(); ++cut) {
      HeaderLineCheck check;
      std::string_view header(c.header);
      // The same checker object sees the prefix with false and then the whole header, from its
      // start again rather than only the rest, with true. Whatever it keeps from the first call
      // carries into the second.
      HeaderLineFault found = check.check(header.substr(0, cut), false);
      // A fault already found in the prefix stands; the second call is made only when the prefix
      // looked clean.
      if (found == HeaderLineFault::none)
        found = check.check(header, true);
      EXPECT_EQ(found, c.fault) << c.header << " cut at " << cut;
    }
  }
}

// Every way of cutting a chunked body into two reads finds the same fault as reading it
// whole; chunk data is not looked into, and nothing after the body's end is.
TEST(ChunkLineCheck, FindsTheSameFaultWhereverTheBodyIsCut) {
  // A chunked body, and the fault the checker must report for it however it is split.
  struct Case {
    std::string body;
    ChunkLineFault fault;
  };
  // In the second case the size "a" is 10 hex, so the ten bytes "\n\r\n\0 \r\n\n\n\r" are data and
  // must pass. The last chunk "000" has leading zeros. The bare-LF request after the final blank
  // line lies past the body's end. The s suffix keeps the embedded NULs.
  const std::vector<Case> cases = {
      {"2\r\n{}\r\n0\r\n\r\n", ChunkLineFault::none},
      {"a;x=1 ; y=\"q \\\" r\"\r\n\n\r\n\0 \r\n\n\n\r\r\n000\r\nX-T: a\tb\r\n\r\n"
       "GET / HTTP/1.1\n\n"s,
       ChunkLineFault::none},
      {"2\n{}\r\n0\r\n\r\n", ChunkLineFault::bad_line_ending},
      {"2;x=\"a\nb\"\r\n{}\r\n0\r\n\r\n", ChunkLineFault::bad_line_ending},
      {"2\r{}\r\n0\r\n\r\n", ChunkLineFault::bad_line_ending},
      {"2\r\n{}\r\n0\n\r\n", ChunkLineFault::bad_line_ending},
      {"0\r\nX-T: a\nY: b\r\n\r\n", ChunkLineFault::bad_line_ending},
      {"0\r\nX-T: a\r\n\n", ChunkLineFault::bad_line_ending},
      {"0\r\n\n", ChunkLineFault::bad_line_ending},
      {" 2\r\n{}\r\n0\r\n\r\n", ChunkLineFault::bad_chunk},
      {"\t2\r\n{}\r\n0\r\n\r\n", ChunkLineFault::bad_chunk},
      {"2\r\n{}x\r\n0\r\n\r\n", ChunkLineFault::bad_chunk},
      {"2\r\n{}\n0\r\n\r\n", ChunkLineFault::bad_chunk},
      {"11111111111111111\r\n", ChunkLineFault::bad_chunk},  // past 64 bits
      {"2;x=\"a\0b\"\r\n{}\r\n0\r\n\r\n"s, ChunkLineFault::control_in_chunk},
      {"0\r\nX-T: a\0b\r\n\r\n"s, ChunkLineFault::control_in_trailer},
      {"0\r\nX-T: a\x7f\r\n\r\n", ChunkLineFault::control_in_trailer},
      {"0\r\nX-T: a\r\n b\r\n\r\n", ChunkLineFault::folded_line},
      {"0\r\n\tX-T: a\r\n\r\n", ChunkLineFault::folded_line},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      ChunkLineCheck check;
      std::string_view body(c.body);
      // The checker takes the prefix, then the whole body from its start again, with state carried
      // between the calls.
      ChunkLineFault found = check.check(body.substr(0, cut));
      if (found == ChunkLineFault::none)
        found = check.check(body);
      EXPECT_EQ(found, c.fault) << c.body << " cut at " << cut;
    }
  }
}

// What lies between two chunks' data, or after the last, is bounded; chunk data and the
// lines of many chunks are not counted together.
TEST(ChunkLineCheck, BoundsWhatLiesOutsideChunkData) {
  // 4000 chunks with their own extensions give tens of kilobytes of chunk lines in all, which must
  // pass. This shows that lines are bounded one section at a time, not summed over the body.
  std::string many_chunks;
  for (int i = 0; i < 4000; ++i)
    many_chunks += "2;n=" + std::to_string(i) + "\r\n{}\r\n";
  struct Case {
    std::string body;
    ChunkLineFault fault;
  };
  // The first two cases exceed max_chunk_line_bytes in different ways. One is a single chunk line;
  // the other is two trailer lines of half the limit each, which together pass it, so the trailer
  // section is counted as a whole. The third stays 100 bytes under the limit. The last carries
  // 0x4000 = 16384 data bytes, which are not counted.
  const std::vector<Case> cases = {
      {"2;x=" + std::string(max_chunk_line_bytes, 'a') + "\r\n{}\r\n0\r\n\r\n",
       ChunkLineFault::too_long},
      {"0\r\nA: " + std::string(max_chunk_line_bytes / 2, 'a') +
           "\r\nB: " + std::string(max_chunk_line_bytes / 2, 'b') + "\r\n\r\n",
       ChunkLineFault::too_long},
      {"2;x=" + std::string(max_chunk_line_bytes - 100, 'a') + "\r\n{}\r\n0\r\n\r\n",
       ChunkLineFault::none},
      {many_chunks + "0\r\n\r\n", ChunkLineFault::none},
      {"4000\r\n" + std::string(0x4000, 'x') + "\r\n0\r\n\r\n", ChunkLineFault::none},
  };
  for (const Case& c : cases) {
    ChunkLineCheck check;
    // Each body is checked in one call; a failure prints only its first 40 bytes, since some
    // bodies run to tens of kilobytes.
    EXPECT_EQ(check.check(c.body), c.fault) << c.body.substr(0, 40);
  }
}

class StrictHttpTest : public testing::ProxyServiceTest {
 protected:
  // Whether the log has a line for a request of `client` answered with `status`.
  static bool logged(testing::ProxyProcess& proxy, const std::string& client, int status) {
    std::string escaped = std::regex_replace(client, std::regex("\\."), "\\.");
    return proxy
        .wait_for_line(std::regex(" " + escaped + " \\S+ \\S+ " + std::to_string(status) + " "),
                       std::chrono::seconds(10))
        .has_value();
  }
};

TEST_F(StrictHttpTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  auto proxy = start({});
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string says;  // in the refusal's text
  };
  // These prefixes stop before the blank line, so each case appends its own fields and the end of
  // the head.
  const std::string post_request = "POST /auth/request HTTP/1.1\r\nHost: proxy\r\n";
  const std::string get_validate = "GET /auth/validate HTTP/1.1\r\n";
  // A body the service reads (one it refuses unread cannot mislead it).
  const std::string chunked_verify =
      "POST /auth/verify HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each case's address in 127.0.8.n lets its log line be told apart from the others.
  const std::vector<Case> cases = {
      {"two different lengths", post_request + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
       400, "Content-Length"},
      {"a length, then chunked",
       post_request + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "Transfer-Encoding"},
      {"chunked, then a length",
       post_request + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400,
       "Content-Length"},
      {"a chunk size that is not hex",
       post_request + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400, "chunk"},
      {"chunked not the last coding",
       post_request + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       "Transfer-Encoding"},
      {"a negative length", post_request + "Content-Length: -1\r\n\r\n", 400, "Content-Length"},
      {"NUL in the path", "GET /auth/validate\0/x HTTP/1.1\r\nHost: proxy\r\n\r\n"s, 400, "target"},
      {"bare-LF lines", "GET /auth/validate HTTP/1.1\nHost: proxy\n\n", 400, "CRLF"},
      {"one bare-LF line", get_validate + "Host: proxy\nAccept: */*\r\n\r\n", 400, "CRLF"},
      {"a folded line", get_validate + "Host: proxy\r\nAccept: text/plain,\r\n */*\r\n\r\n", 400,
       "folded"},
      {"a folded line by a tab", get_validate + "Host: proxy\r\nAccept:\r\n\t*/*\r\n\r\n", 400,
       "folded"},
      {"a space in a field name", get_validate + "Host: proxy\r\nBad Name: x\r\n\r\n", 400,
       "field"},
      {"HTTP/1.1 without Host", get_validate + "Accept: */*\r\n\r\n", 400, "Host"},
      {"two Hosts", get_validate + "Host: a\r\nHost: b\r\n\r\n", 400, "Host"},
      {"two Hosts in HTTP/1.0", "GET /auth/validate HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400,
       "Host"},
      {"a Host that is a list", get_validate + "Host: a, b\r\n\r\n", 400, "Host"},
      {"a Host with a space", get_validate + "Host: a b\r\n\r\n", 400, "Host"},
      {"a Host with user information", get_validate + "Host: u@a\r\n\r\n", 400, "Host"},
      {"an absolute target with user information",
       "GET http://u@proxy/auth/validate HTTP/1.1\r\nHost: proxy\r\n\r\n", 400, "target"},
      {"an absolute target without a host",
       "GET http:///auth/validate HTTP/1.1\r\nHost: proxy\r\n\r\n", 400, "target"},
      {"chunked in HTTP/1.0",
       "POST /auth/verify HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       "HTTP/1.0"},
      {"a coding before chunked",
       "POST /auth/verify HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       501, "Not Implemented"},
      {"a coding before chunked on a line of its own",
       "POST /auth/verify HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       501, "Not Implemented"},
      {"a chunk-size line ended by a bare LF", chunked_verify + "2\n{}\r\n0\r\n\r\n", 400, "CRLF"},
      {"a last chunk ended by bare LFs", chunked_verify + "2\r\n{}\r\n0\n\n", 400, "CRLF"},
      {"a bare LF in a quoted chunk extension", chunked_verify + "2;x=\"a\nb\"\r\n{}\r\n0\r\n\r\n",
       400, "CRLF"},
      {"NUL in a quoted chunk extension", chunked_verify + "2;x=\"a\0b\"\r\n{}\r\n0\r\n\r\n"s, 400,
       "chunk extension"},
      {"a space before the chunk size", chunked_verify + " 2\r\n{}\r\n0\r\n\r\n", 400, "chunk"},
      {"NUL in a trailer line", chunked_verify + "2\r\n{}\r\n0\r\nX-T: a\0b\r\n\r\n"s, 400,
       "field value"},
      {"a folded trailer line", chunked_verify + "2\r\n{}\r\n0\r\nX-T: a\r\n b\r\n\r\n", 400,
       "folded"},
      {"a trailer line ended by a bare LF", chunked_verify + "2\r\n{}\r\n0\r\nX-T: a\n\r\n", 400,
       "CRLF"},
      // Chunk lines and trailers are held outside every budget; a trailer field past 64 KiB
      // made the parser throw and ended the service.
      {"a chunk extension of 64 KiB",
       chunked_verify + "2;x=" + std::string(64 * 1024, 'a') + "\r\n{}\r\n0\r\n\r\n", 431,
       "Too Large"},
      {"a trailer line of 64 KiB",
       chunked_verify + "2\r\n{}\r\n0\r\nX-T: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431,
       "Too Large"},
      // Still served.
      {"HTTP/1.0 without Host", "GET /nowhere HTTP/1.0\r\n\r\n", 404, ""},
      {"the same length twice",
       "POST /nowhere HTTP/1.1\r\nHost: proxy\r\nContent-Length: 2\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}",
       404, ""},
      {"chunked",
       "POST /nowhere HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       404, ""},
      {"a Host with a port",
       "GET /nowhere HTTP/1.1\r\nHost: proxy.example:8080\r\n"
       "Connection: close\r\n\r\n",
       404, ""},
      {"a Host that is an IPv6 literal",
       "GET /nowhere HTTP/1.1\r\nHost: [::1]:8080\r\n"
       "Connection: close\r\n\r\n",
       404, ""},
      {"chunked with an extension and a trailer, read",
       "POST /auth/verify HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n2;x=\"a b\"\r\n{}\r\n0\r\nX-T: a\r\n\r\n",
       400, "validation_error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string client = "127.0.8." + std::to_string(++n);
    // Every request in the table either is refused or is sent with Connection: close or as
    // HTTP/1.0, so each case expects the service to close.
    Exchange answer = exchange(client, proxy->port(), c.request);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_TRUE(answer.closed) << c.what << ": the connection stayed open";
    // For the cases that are still served, `says` is empty; find("") returns 0, so that check
    // always passes.
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << c.what << ": " << answer.body;
    EXPECT_TRUE(logged(*proxy, client, c.status)) << c.what << ": no log line for " << client;
  }
  // A bad request after a good one on a kept-alive connection is logged as itself.
  Exchange second = exchange("127.0.8.200", proxy->port(),
                             "GET /nowhere HTTP/1.1\r\nHost: proxy\r\n\r\n"
                             "GET /second HTTP/1.1\nHost: proxy\n\n");
  EXPECT_EQ(second.status, 404);
  EXPECT_TRUE(second.closed);
  // The refusal's log line carries "- -" where method and path would stand.
  EXPECT_TRUE(
      proxy->wait_for_line(std::regex(" 127\\.0\\.8\\.200 - - 400 "), std::chrono::seconds(10))
          .has_value());
  // Each refusal was answered, so nothing is left open and the service still serves.
  EXPECT_EQ(exchange("127.0.8.100", proxy->port(), "GET /nowhere HTTP/1.0\r\n\r\n").status, 404);
}

// The parser's fields take a name or value of at most 64 KiB; a larger header limit must not
// let one past it end the service.
TEST_F(StrictHttpTest, AHeaderFieldPast64KiBIsRefusedUnderALargerHeaderLimit) {
  // A 200000-byte header limit lets a 70000-byte field pass the overall limit, though it is larger
  // than 64 KiB (65536 bytes).
  auto proxy = start({"--max-header-bytes", "200000"});
  const std::string big =
      "POST /auth/verify HTTP/1.1\r\nHost: proxy\r\nX-Big: " + std::string(70000, 'a') +
      "\r\nContent-Length: 2\r\n\r\n{}";
  Exchange answer = exchange("127.0.9.1", proxy->port(), big);
  EXPECT_EQ(answer.status, 431);
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(logged(*proxy, "127.0.9.1", 431));
  // A second connection answered after the 431 shows the oversized field did not end the service.
  EXPECT_EQ(exchange("127.0.9.2", proxy->port(), "GET /nowhere HTTP/1.0\r\n\r\n").status, 404);
}

TEST_F(StrictHttpTest, AHeaderArrivingInPiecesIsCheckedAsAWhole) {
  auto proxy = start({});
  // A request line and Host field with no blank line, so each case supplies the rest of the head.
  const std::string start = "GET /nowhere HTTP/1.1\r\nHost: proxy\r\n";
  struct Case {
    std::string what;
    std::vector<std::string> pieces;
    int status;
  };
  // The first two cases are valid and must be served despite the cuts, including cuts that leave a
  // lone CR at the end of a read. The last two carry a fault that only shows once the next piece
  // arrives.
  const std::vector<Case> cases = {
      {"a long field cut in two",
       {start + "X-Long: " + std::string(3000, 'x'),
        std::string(3000, 'y') + "\r\nConnection: close\r\n\r\n"},
       404},
      {"cut between CR and LF",
       {start + "Accept: */*\r", "\nConnection: close\r", "\n\r", "\n"},
       404},
      {"a bare LF after the request line", {"GET /nowhere HTTP/1.1", "\nHost: proxy\n\n"}, 400},
      {"a fold after a complete line", {start + "Accept: a,\r\n", " b\r\n\r\n"}, 400},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The first piece is sent at once; the rest go out 200 ms apart.
    std::vector<std::string> later(c.pieces.begin() + 1, c.pieces.end());
    Exchange answer =
        exchange("127.0.11." + std::to_string(++n), proxy->port(), c.pieces[0], later);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_TRUE(answer.closed) << c.what;
  }
}

// The lines of a chunked body are checked across the reads it arrives in, and only up to
// its end: a request after it on the connection is read as a request of its own.
TEST_F(StrictHttpTest, AChunkedBodyArrivingInPiecesIsCheckedAsAWhole) {
  auto proxy = start({});
  // Without Connection: close, so that a second request can follow on the same connection.
  const std::string kept_alive =
      "POST /auth/verify HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string head =
      "POST /auth/verify HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  struct Case {
    std::string what;
    std::vector<std::string> pieces;
    int status;
    std::string says;
  };
  // The first case cuts inside a CRLF, inside a quoted extension on the last chunk, and inside the
  // trailer's CRLFs. Its validation_error answer shows that the body {} was read in full and
  // reached the endpoint.
  const std::vector<Case> cases = {
      {"cut in the size line and the trailer",
       {head + "2\r", "\n{}\r\n0;x=\"a", "\"\r\nX-T: a\r", "\n\r", "\n"},
       400,
       "validation_error"},
      {"a fold after a complete trailer line",
       {head + "2\r\n{}\r\n0\r\nX-T: a\r\n", " b\r\n\r\n"},
       400,
       "folded"},
      {"a bare LF after a cut", {head + "2\r\n{}\r\n0", "\n\n"}, 400, "CRLF"},
      {"a bare LF inside a quoted extension, cut",
       {head + "2;x=\"a", "\nb\"\r\n{}\r\n0\r\n\r\n"},
       400,
       "CRLF"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> later(c.pieces.begin() + 1, c.pieces.end());
    std::string client = "127.0.13." + std::to_string(++n);
    Exchange answer = exchange(client, proxy->port(), c.pieces[0], later);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << c.what << ": " << answer.body;
    EXPECT_TRUE(answer.closed) << c.what;
  }
  // Two requests in one send: the first body's end and the next request share a read.
  Exchange first = exchange("127.0.13.100", proxy->port(),
                            kept_alive + "2\r\n{}\r\n0\r\nX-T: a\r\n\r\n" +
                                "POST /auth/request HTTP/1.1\r\nHost: proxy\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n0\n\n");
  EXPECT_EQ(first.status, 400);
  EXPECT_NE(first.body.find("validation_error"), std::string::npos) << first.body;
  EXPECT_TRUE(first.closed);
  // The second request is logged with its own method and path and a 400. The bare LFs were charged
  // to it and not to the first body.
  EXPECT_TRUE(proxy
                  ->wait_for_line(std::regex(" 127\\.0\\.13\\.100 POST /auth/request 400 "),
                                  std::chrono::seconds(10))
                  .has_value());
}

// A target in absolute form is routed by its path, and answered as the usual form is.
TEST_F(StrictHttpTest, AnAbsoluteFormTargetIsAnsweredAsItsPath) {
  // Chat turns are sent to this fake upstream, which records each call.
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "absolute@example.com", "secret password");
  // The same credentials go on each case that needs them; cases with an empty `headers` send no
  // Authorization.
  const std::string authorization = "Authorization: " + basic(id, "secret password") + "\r\n";
  struct Case {
    std::string method;
    std::string target;  // after the scheme and host, if any
    std::string path;    // as logged
    std::string headers;
    std::string body;
    int status;
  };
  // The query in "/auth/validate?x=1" is dropped from the logged path. An empty target in absolute
  // form is logged as "/".
  const std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", "/v1/chat/completions", authorization, testing::chat_body(),
       200},
      {"POST", "/auth/validate?x=1", "/auth/validate", authorization, "", 200},
      {"POST", "/auth/verify", "/auth/verify", "", "{}", 400},
      {"GET", "/auth/verify", "/auth/verify", "", "", 405},
      {"GET", "/nowhere", "/nowhere", "", "", 404},
      {"GET", "", "/", "", "", 404},
  };
  // The empty form sends the usual origin-form target. The other two prefix a scheme and host, one
  // in upper case with a port.
  const std::vector<std::string> forms = {"", "http://proxy", "HTTPS://proxy.example:8443"};
  int n = 0;
  for (const Case& c : cases) {
    std::string usual_body;
    for (const std::string& form : forms) {
      // An empty target in origin form would leave nothing between the method and the version, so
      // that pairing is skipped.
      if (form.empty() && c.target.empty())
        continue;
      std::string client = "127.0.14." + std::to_string(++n);
      std::string request = c.method + " " + form + c.target + " HTTP/1.1\r\nHost: proxy\r\n" +
                            c.headers + "Content-Length: " + std::to_string(c.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + c.body;
      Exchange answer = exchange(client, proxy->port(), request);
      EXPECT_EQ(answer.status, c.status) << form + c.target;
      // The empty form comes first, so its body is the one the absolute forms are compared
      // against. When that body is empty, or the pairing was skipped, no comparison is made.
      if (form.empty()) {
        usual_body = answer.body;
      } else if (!usual_body.empty()) {
        EXPECT_EQ(answer.body, usual_body) << form + c.target;
      }
      // Dots in the address and in the path are escaped before the log line is matched.
      std::string logged_as = std::regex_replace(client, std::regex("\\."), "\\.") + " " +
                              c.method + " " +
                              std::regex_replace(c.path, std::regex("\\."), "\\.") + " " +
                              std::to_string(c.status) + " ";
      EXPECT_TRUE(proxy->wait_for_line(std::regex(" " + logged_as), std::chrono::seconds(10)))
          << form + c.target << " not logged as " << c.path;
    }
  }
  // Only the first case calls chat, and it is sent once per form, so the upstream should see 3
  // calls.
  EXPECT_EQ(upstream.calls().size(), forms.size()) << "each chat turn goes upstream";
}

TEST_F(StrictHttpTest, AFoldedAuthorizationDoesNotSignIn) {
  auto proxy = start({});
  std::string id = register_account(*proxy, "fold@example.com", "secret password");
  // Dropping the first six characters removes the "Basic " scheme, which the cases write back
  // themselves, folded or not.
  std::string credentials = basic(id, "secret password").substr(6);
  struct Case {
    std::string authorization_lines;
    int status;
  };
  // The first two cases fold the field onto a second line, one after the scheme and one after the
  // colon. The third sends the same credentials on one line and must sign in.
  const std::vector<Case> cases = {
      {"Authorization: Basic\r\n " + credentials, 400},
      {"Authorization:\r\n Basic " + credentials, 400},
      {"Authorization: Basic " + credentials, 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string client = "127.0.9." + std::to_string(++n);
    Exchange answer =
        exchange(client, proxy->port(),
                 "POST /auth/validate HTTP/1.1\r\nHost: proxy\r\n" + c.authorization_lines +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, c.status) << c.authorization_lines;
    // "ok":true must appear in the body exactly when the case expects 200.
    EXPECT_EQ(answer.body.find("\"ok\":true") != std::string::npos, c.status == 200) << answer.body;
    EXPECT_TRUE(logged(*proxy, client, c.status)) << client;
  }
}

// Whether a TLS client with these settings gets through the handshake, and then an
// answer; `cipher` is what was agreed.
struct TlsOutcome {
  bool served = false;
  std::string cipher;
};

// The context, descriptor and SSL object are all freed here whether or not the handshake succeeds.
TlsOutcome tls_call(int port, int max_version, const std::string& ciphers) {
  TlsOutcome out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The client offers what an old or careless one would; the service decides.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  // The cipher list governs TLS 1.2 and below; TLS 1.3 suites are set separately, so an empty
  // string leaves OpenSSL's defaults in place.
  if (!ciphers.empty())
    SSL_CTX_set_cipher_list(ctx, ciphers.c_str());
  int fd = connect_with_read_limit("127.0.0.1", port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (fd >= 0 && SSL_connect(ssl) == 1) {
    // The agreed suite is recorded so that a failing case can print what was actually negotiated.
    out.cipher = SSL_get_cipher_name(ssl);
    std::string request = "GET /nowhere HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    // The buffer is zeroed and the read is capped one byte short, so it stays NUL-terminated for
    // the string_view below.
    char buffer[256] = {};
    int n = SSL_read(ssl, buffer, sizeof buffer - 1);
    // Only the start of the status line is checked: a 404 for /nowhere counts as being served.
    out.served = n > 0 && std::string_view(buffer).starts_with("HTTP/1.1 404 ");
  }
  SSL_free(ssl);
  if (fd >= 0)
    ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

class StrictTlsTest : public StrictHttpTest {
 protected:
  std::unique_ptr<testing::ProxyProcess> start_tls() {
    auto cert = home_ / "cert.pem";
    auto key = home_ / "key.pem";
    // A throwaway self-signed RSA certificate is written into the test's home directory. RSA lets
    // the ECDHE-RSA suites be agreed, and the client never checks the certificate.
    std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    // EXPECT rather than ASSERT, so a failed openssl run still goes on to start the service, and
    // the later checks report the failure.
    EXPECT_EQ(std::system(make.c_str()), 0);
    return start({"--tls-cert", cert.string(), "--tls-key", key.string()});
  }
};

TEST_F(StrictTlsTest, PlainHttpToTheTlsPortIsAnsweredInPlainText) {
  auto proxy = start_tls();
  // The three requests use three methods, one of them the asterisk-form target, with and without a
  // body. All must get the same refusal.
  const std::vector<std::string> requests = {
      "GET /auth/validate HTTP/1.1\r\nHost: proxy\r\n\r\n",
      "POST /auth/request HTTP/1.1\r\nHost: proxy\r\nContent-Length: 2\r\n\r\n{}",
      "OPTIONS * HTTP/1.1\r\nHost: proxy\r\n\r\n",
  };
  int n = 0;
  for (const std::string& request : requests) {
    std::string client = "127.0.10." + std::to_string(++n);
    Exchange answer = exchange(client, proxy->port(), request);
    EXPECT_EQ(answer.status, 400) << request;
    // The body must match this text exactly.
    EXPECT_EQ(answer.body, "plain HTTP request was sent to HTTPS port");
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(logged(*proxy, client, 400)) << client;
  }
  // TLS itself is served as before.
  EXPECT_TRUE(tls_call(proxy->port(), TLS1_3_VERSION, "").served);
}

TEST_F(StrictTlsTest, OnlyForwardSecretAeadSuitesAreAgreed) {
  auto proxy = start_tls();
  struct Case {
    int max_version;
    std::string ciphers;
    bool served;
  };
  // Under TLS 1.2 only ECDHE key exchange with GCM or ChaCha20-Poly1305 is expected to succeed. A
  // client capped at TLS 1.1 offering a CBC suite must be refused.
  const std::vector<Case> cases = {
      {TLS1_3_VERSION, "", true},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      // CBC, even with ECDHE.
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
      {TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", false},
      // No forward secrecy.
      {TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      {TLS1_2_VERSION, "AES256-SHA256", false},
      {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
      // Versions before 1.2.
      {TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", false},
  };
  for (const Case& c : cases) {
    TlsOutcome outcome = tls_call(proxy->port(), c.max_version, c.ciphers);
    // A failing case prints the suite the client offered and the one agreed, if any.
    EXPECT_EQ(outcome.served, c.served) << c.ciphers << " agreed " << outcome.cipher;
  }
}

TEST_F(StrictHttpTest, StreamingIsRefusedAndStreamFalseServed) {
  FakeUpstream upstream;
  auto proxy = start(upstream_args(upstream.base_url()));
  std::string id = register_account(*proxy, "stream@example.com", "secret password");
  // A raw string holding the messages member; each case wraps it in braces with or without
  // "stream".
  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Only "stream":true is refused, with this exact text; false and an absent field are both
  // served.
  const std::vector<Case> cases = {
      {"{" + messages + R"(,"stream":true})", 400, "validation_error: streaming is not supported"},
      {"{" + messages + R"(,"stream":false})", 200, ""},
      {"{" + messages + "}", 200, ""},
  };
  for (const Case& c : cases) {
    Answer answer = post(proxy->base_url(), "/v1/chat/completions", c.body, id, "secret password");
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(answer.body, c.text);
    }
  }
  // Two calls match the two served cases, so the refused stream must not have reached the
  // upstream.
  EXPECT_EQ(upstream.calls().size(), 2u) << "a refused stream went upstream";
}

}  // namespace
}  // namespace hearthkin::proxy
