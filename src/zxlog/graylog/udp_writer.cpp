/*
 * Chooses and opens the writer for an address, and sends messages as UDP datagrams. NewWriter
 * splits the address, resolves it and hands a connected socket to a UDPWriter, which owns it until
 * destruction. WriteMessage then encodes, compresses and sends under one lock, and passes on to
 * writeChunked what does not fit a single datagram. Failures come back as text, except an unknown
 * compression type, which throws.
 */
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "zxlog/graylog/graylog.h"

namespace zxlog::graylog {
namespace {

constexpr unsigned char kMagicChunked[2] = {0x1e, 0x0f};

// Compresses `in` at `level` as a gzip (windowBits 31) or zlib (15) stream.
Err deflateInto(const std::string& in, int level, int windowBits, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string("compress: ") + (zs.msg != nullptr ? zs.msg : "deflateInit2 failed");
  }
  // deflateBound gives the worst-case size for these settings, so a single deflate call with
  // Z_FINISH can complete the stream and no output loop is needed. The buffer is cut to the bytes
  // really written afterwards.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return "compress: deflate failed (" + std::to_string(rc) + ")";
  return std::nullopt;
}

// "host:port" or "[v6host]:port".
Err splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  auto missing = [&] { return "dial udp: address " + addr + ": missing port in address"; };
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return "dial udp: address " + addr + ": missing ']' in address";
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing();
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return std::nullopt;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return missing();
  host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) {
    return "dial udp: address " + addr + ": too many colons in address";
  }
  port = addr.substr(colon + 1);
  return std::nullopt;
}

}  // namespace

std::pair<std::shared_ptr<GELFWriter>, Err> NewWriter(const std::string& addr) {
  if (addr.starts_with("http")) return {std::make_shared<HTTPWriter>(addr), std::nullopt};
  std::string host, port;
  if (auto err = splitHostPort(addr, host, port)) return {nullptr, err};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":12201", is passed as null, which without AI_PASSIVE resolves to the
  // loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return {nullptr, "dial udp: lookup " + addr + ": " + gai_strerror(rc)};
  }
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // Connecting a UDP socket sends nothing; it only fixes the peer for the later send() calls.
    // Success therefore does not show that a server is listening, and the first address that
    // connects is kept.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return {std::shared_ptr<UDPWriter>(new UDPWriter(fd)), std::nullopt};
    }
    lastError = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  return {nullptr, "dial udp " + addr + ": " + lastError};
}

UDPWriter::~UDPWriter() { ::close(fd_); }

Err UDPWriter::WriteMessage(const Message& m) {
  std::lock_guard lock(mu_);
  std::string json;
  if (auto err = EncodeMessage(m, json)) return err;
  std::string z;
  switch (CompressionType) {
    case CompressType::kGzip:
      // Adding 16 to the window size of 15 bits asks zlib for a gzip header and trailer instead of
      // its own.
      if (auto err = deflateInto(json, CompressionLevel, 15 + 16, z)) return err;
      break;
    case CompressType::kZlib:
      if (auto err = deflateInto(json, CompressionLevel, 15, z)) return err;
      break;
    case CompressType::kNone:
      z = std::move(json);
      break;
    default:
      throw std::logic_error("unknown compression type " +
                             std::to_string(static_cast<int>(CompressionType)));
  }
  // The limit applies to the bytes after compression, so a long JSON text may still go out as one
  // datagram without a chunk header.
  if (z.size() > kChunkSize) return writeChunked(z);
  ssize_t n = ::send(fd_, z.data(), z.size(), 0);
  if (n < 0) return std::string("write udp: ") + std::strerror(errno);
  if (static_cast<std::size_t>(n) != z.size()) {
    return "bad write (" + std::to_string(n) + "/" + std::to_string(z.size()) + ")";
  }
  return std::nullopt;
}

Err UDPWriter::writeChunked(const std::string& zBytes) {
  // 3000 bytes give 3000 / 1408 + 1 = 3 chunks, carrying 1408, 1408 and 184 bytes. The count has
  // to fit the single header byte written below.
  std::size_t nChunks = zBytes.size() / kChunkDataSize + 1;
  if (nChunks > kMaxChunks) {
    return "msg too large, would need " + std::to_string(nChunks) + " chunks";
  }
  // One random id is shared by all chunks of the message, so that the receiver can tell which
  // datagrams belong together.
  unsigned char id[8];
  ssize_t got = getrandom(id, sizeof id, 0);
  if (got != static_cast<ssize_t>(sizeof id)) {
    return "rand.Reader: " + std::to_string(std::max<ssize_t>(got, 0)) + "/" +
           (got < 0 ? std::strerror(errno) : "short read");
  }
  std::string datagram;
  std::size_t offset = 0;
  for (std::size_t seq = 0; seq < nChunks; ++seq) {
    std::size_t len = std::min(kChunkDataSize, zBytes.size() - offset);
    // The header takes 2 + 8 + 1 + 1 = 12 bytes: magic, id, zero-based sequence number and count.
    // This is the difference between kChunkSize and kChunkDataSize.
    datagram.assign(reinterpret_cast<const char*>(kMagicChunked), 2);
    datagram.append(reinterpret_cast<const char*>(id), sizeof id);
    datagram.push_back(static_cast<char>(seq));
    datagram.push_back(static_cast<char>(nChunks));
    datagram.append(zBytes, offset, len);
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
    std::string which = std::to_string(seq) + "/" + std::to_string(nChunks);
    // Giving up here leaves the earlier chunks already sent; the remaining ones are not tried.
    if (n < 0) return "Write (chunk " + which + "): " + std::strerror(errno);
    if (static_cast<std::size_t>(n) != datagram.size()) {
      return "Write len: (chunk " + which + ") (" + std::to_string(n) + "/" +
             std::to_string(datagram.size()) + ")";
    }
    offset += len;
  }
  return std::nullopt;
}

}  // namespace zxlog::graylog
