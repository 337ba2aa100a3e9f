// The C++ side of the test peers: starting a peer, reading its port and log
// lines, control lines, and reading the logged JSON. Talks to the peers with
// plain sockets only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../https_client/peer_json.h"
#include "../https_client/peer_process.h"

namespace {

using test_peers::Json;
using test_peers::PeerProcess;
using namespace std::chrono_literals;

int dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One HTTP/1.1 request on a fresh connection, read until the peer closes.
std::string http_get(int port, const std::string& target) {
  const int fd = dial(port);
  if (fd < 0) return "";
  send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: one\r\n" +
                   "x-probe: two\r\nConnection: close\r\n\r\n");
  std::string answer = read_all(fd);
  close(fd);
  return answer;
}

TEST(PeerProcess, PlainPeerAnswersAndLogsTheRequest) {
  PeerProcess peer(test_peers::node_peer("https_peer.js", {"--mode", "plain"}));
  ASSERT_GT(peer.port(), 0);

  const std::string answer = http_get(peer.port(), "/answer?status=418&reason=Teapot&body=tea");
  EXPECT_EQ(answer.rfind("HTTP/1.1 418 Teapot\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\ntea"), std::string::npos) << answer;

  const auto line = peer.next_record("REQ", 5s);
  ASSERT_TRUE(line);
  const Json rec = Json::parse(*line);
  EXPECT_EQ(rec["method"].str(), "GET");
  EXPECT_EQ(rec["path"].str(), "/answer?status=418&reason=Teapot&body=tea");
  EXPECT_EQ(rec["http_version"].str(), "1.1");
  EXPECT_EQ(test_peers::header_values(rec, "X-PROBE"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(rec["body_length"].integer(), 0);
}

TEST(PeerProcess, ControlLineChangesTheDefaultBehaviour) {
  PeerProcess peer(test_peers::node_peer("https_peer.js", {"--mode", "plain"}));
  ASSERT_TRUE(peer.send_line(R"({"default": "/answer?status=503"})"));
  ASSERT_TRUE(peer.next_record("OK", 5s));
  EXPECT_EQ(http_get(peer.port(), "/anything").rfind("HTTP/1.1 503", 0), 0u);
}

TEST(PeerProcess, ClosingStdinEndsThePeer) {
  PeerProcess peer(test_peers::python_peer("socks5_proxy.py"));
  peer.close_stdin();
  EXPECT_FALSE(peer.next_line(10s));  // stdout ends with the process
}

TEST(PeerProcess, SocksHandshakeIsLogged) {
  PeerProcess target(test_peers::node_peer("https_peer.js", {"--mode", "plain"}));
  PeerProcess socks(test_peers::python_peer("socks5_proxy.py"));
  const int fd = dial(socks.port());
  ASSERT_GE(fd, 0);
  send_all(fd, std::string("\x05\x01\x00", 3));
  char reply[10];
  ASSERT_EQ(recv(fd, reply, 2, MSG_WAITALL), 2);
  EXPECT_EQ(reply[1], 0);
  std::string request("\x05\x01\x00\x03\x09localhost", 14);
  request.push_back(static_cast<char>(target.port() >> 8));
  request.push_back(static_cast<char>(target.port() & 0xFF));
  send_all(fd, request);
  ASSERT_EQ(recv(fd, reply, 10, MSG_WAITALL), 10);
  EXPECT_EQ(reply[1], 0);
  close(fd);

  const auto line = socks.next_record("SOCKS", 5s);
  ASSERT_TRUE(line);
  const Json rec = Json::parse(*line);
  EXPECT_EQ(rec["atyp"].str(), "domain");
  EXPECT_EQ(rec["host"].str(), "localhost");
  EXPECT_EQ(rec["port"].integer(), target.port());
}

TEST(PeerProcess, CommandThatPrintsNoPortFails) {
  EXPECT_THROW(PeerProcess({"/bin/sh", "-c", "echo hello"}, 5s), std::runtime_error);
  EXPECT_THROW(PeerProcess({"/nonexistent/peer"}, 5s), std::runtime_error);
}

TEST(PeerProcess, MakesTheCertificates) {
  test_peers::TempDir dir;
  test_peers::make_certs(dir.path());
  for (const char* name : {"ca.pem", "good.pem", "leaf.key", "bundle.pem", "chain-full.pem"}) {
    EXPECT_EQ(access(dir.file(name).c_str(), R_OK), 0) << name;
  }
}

TEST(PeerJson, ReadsValues) {
  const Json v = Json::parse(
      R"( {"s": "a\"b\\c\u00e9\ud83d\ude00", "n": -12.5e1, "t": true, "f": false, "z": null,)"
      R"( "a": [1, [], {}], "o": {"k": "v"}} )");
  EXPECT_EQ(v["s"].str(), "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v["n"].num(), -125);
  EXPECT_TRUE(v["t"].boolean());
  EXPECT_FALSE(v["f"].boolean());
  EXPECT_TRUE(v["z"].is_null());
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_EQ(v["a"].size(), 3u);
  EXPECT_EQ(v["o"]["k"].str(), "v");
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"s", "n", "t", "f", "z", "a", "o"}));
}

TEST(PeerJson, RefusesBadText) {
  for (const char* text : {"", "{", "[1,]", "\"open", "tru", "{\"a\" 1}", "1 2", "\"\\x\""}) {
    EXPECT_THROW(Json::parse(text), std::runtime_error) << text;
  }
}

}  // namespace
