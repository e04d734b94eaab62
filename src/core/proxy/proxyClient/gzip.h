#pragma once
// gzip decoding, in pieces as a reply body arrives or at once for a body held
// in memory. Concatenated gzip members decode one after another, as one body.
//
//   proxyClient::GzipDecoder d;
//   d.Feed(compressed);                       // must stay valid while d.Pending()
//   auto [n, ok] = d.Decode(outBuffer);       // n bytes of plain text in outBuffer
//
//   std::string plain;
//   if (proxyClient::Gunzip(body, 64 << 20, plain) == proxyClient::GunzipResult::kOk) ...

#include <zlib.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace proxyClient {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Hands over the next compressed bytes. Only call when !Pending(); `in`
  // must stay valid until Pending() is false again.
  void Feed(std::span<const char> in);
  // Whether fed bytes remain to be decoded.
  [[nodiscard]] bool Pending() const { return zs_.avail_in > 0; }

  struct Decoded {
    std::size_t produced = 0;  // bytes written to the front of `out`
    bool ok = true;            // false: the input is not gzip (or is corrupt)
  };
  // Decodes fed bytes into `out`. Produces nothing when it needs more input.
  [[nodiscard]] Decoded Decode(std::span<char> out);
  // Whether everything fed so far forms whole members (or nothing was fed):
  // at the end of the input, false means the body was cut short.
  [[nodiscard]] bool Complete() const { return memberEnded_ || !sawInput_; }

 private:
  z_stream zs_{};
  bool memberEnded_ = false;
  bool sawInput_ = false;
};

enum class GunzipResult { kOk, kCorrupt, kTooLarge };

// Decodes a whole gzip body held in memory into `out`, stopping as soon as
// the plain text would exceed `limit` bytes (so at most about `limit` bytes
// are ever held). `out` holds the plain text only when the result is kOk.
[[nodiscard]] GunzipResult Gunzip(std::string_view in, std::size_t limit, std::string& out);

}  // namespace proxyClient
