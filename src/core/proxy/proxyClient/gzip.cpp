#include "core/proxy/proxyClient/gzip.h"

#include <algorithm>

namespace proxyClient {
namespace {
constexpr std::size_t kGunzipPiece = 64 * 1024;
constexpr std::size_t kGunzipSmall = 1 << 20;
}

GzipDecoder::GzipDecoder() { inflateInit2(&zs_, 16 + MAX_WBITS); }

GzipDecoder::~GzipDecoder() { inflateEnd(&zs_); }

void GzipDecoder::Feed(std::span<const char> in) {
  if (!in.empty()) {
    // Bytes after the end of a member start the next one.
    if (memberEnded_) {
      inflateReset(&zs_);
      memberEnded_ = false;
    }
    sawInput_ = true;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
}

GzipDecoder::Decoded GzipDecoder::Decode(std::span<char> out) {
  zs_.next_out = reinterpret_cast<Bytef*>(out.data());
  zs_.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&zs_, Z_NO_FLUSH);
  Decoded d{out.size() - zs_.avail_out, true};
  if (r == Z_STREAM_END) {
    memberEnded_ = true;
    if (zs_.avail_in > 0) {
      inflateReset(&zs_);
      memberEnded_ = false;
    }
  } else if (r != Z_OK && r != Z_BUF_ERROR) {
    d.ok = false;
  }
  return d;
}

GunzipResult Gunzip(std::string_view in, std::size_t limit, std::string& out) {
  GzipDecoder d;
  out.clear();
  // Fed in pieces that fit zlib's 32-bit counters.
  std::size_t offset = 0;
  for (;;) {
    if (!d.Pending() && offset < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - offset, 1u << 30);
      d.Feed(std::span<const char>(in.data() + offset, n));
      offset += n;
    }
    const std::size_t size = out.size();
    // Past the first MiB, room up to the limit is taken at once, so that the
    // text is never copied at a size near the limit.
    if (size >= kGunzipSmall && out.capacity() < limit + kGunzipPiece) out.reserve(limit + kGunzipPiece);
    out.resize(size + kGunzipPiece);
    const GzipDecoder::Decoded got = d.Decode(std::span<char>(out.data() + size, kGunzipPiece));
    out.resize(size + got.produced);
    if (!got.ok) {
      out.clear();
      return GunzipResult::kCorrupt;
    }
    if (out.size() > limit) {
      out.clear();
      out.shrink_to_fit();
      return GunzipResult::kTooLarge;
    }
    if (got.produced == 0 && !d.Pending() && offset == in.size()) break;
  }
  if (!d.Complete()) {
    out.clear();
    return GunzipResult::kCorrupt;
  }
  return GunzipResult::kOk;
}

}  // namespace proxyClient
