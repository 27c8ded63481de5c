// Masks read from PNG and PGM files, scaled to the frame and joined with the
// zones; the rule of a change of light. See watched_area.h.
#include "watched_area.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <opencv2/imgproc.hpp>

namespace orvanta {

namespace {

// A mask larger than this is no picture of a camera's view, and reading it
// would only take memory.
constexpr std::uintmax_t MOST_FILE_BYTES = 64u * 1024 * 1024;
// The limit itself is allowed: 8192x8192 is exactly this many pixels and passes both readers'
// checks.
constexpr std::uint64_t MOST_PIXELS = 64u * 1024 * 1024;

// All bits are set, so the bitwise_and in watched_pixels gives exactly 255 or 0 and no value
// between.
constexpr std::uint8_t WATCHED = 255;

// Four bytes must be there to read; 00 00 01 00 gives 256. Each byte is widened before its shift,
// so a high first byte cannot run into a sign bit.
std::uint32_t big_endian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// PNG's Paeth predictor.
int paeth(int left, int above, int above_left) {
  // The neighbour nearest to this estimate wins. With left 50, above 60 and above_left 52 the
  // estimate is 58, the distances are 8, 2 and 6, and the result is 60.
  const int estimate = left + above - above_left;
  const int to_left = std::abs(estimate - left);
  const int to_above = std::abs(estimate - above);
  const int to_above_left = std::abs(estimate - above_left);
  // The order of the tests settles ties: left before above, above before above_left. PNG fixes
  // this order, and another one would decode wrong bytes from that point on.
  if (to_left <= to_above && to_left <= to_above_left) return left;
  return to_above <= to_above_left ? above : above_left;
}

// Every refusal in the readers goes through here, so a reason in words always comes with an empty
// picture.
MaskRead failed(std::string reason) { return MaskRead{cv::Mat(), std::move(reason)}; }

// Works in three steps: gather the parts of the file, unpack the joined pixel data, then undo each
// row's filter and judge its pixels. The file must already have passed the signature test in
// read_mask_picture.
MaskRead read_png(const std::vector<std::uint8_t>& file) {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = -1;
  std::vector<std::uint8_t> palette, palette_alpha, compressed;
  // The parts begin right after the eight signature bytes.
  std::size_t at = 8;
  bool ended = false;
  while (!ended) {
    // Twelve bytes are the least a part can take: length, type and checksum, four each. The
    // subtraction cannot wrap, because the checks in this loop keep `at` within the file.
    if (file.size() - at < 12) return failed("the PNG file ends before its last part");
    const std::uint32_t length = big_endian(&file[at]);
    const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    // The length comes from the file, so it is compared with what remains before any of the part's
    // data is touched.
    if (length > file.size() - at - 12) return failed("the PNG file ends in the middle of a part");
    const std::uint8_t* data = &file[at + 8];
    if (type == "IHDR") {
      if (length < 13) return failed("the PNG file's header is short");
      width = big_endian(data);
      height = big_endian(data + 4);
      bit_depth = data[8];
      colour_type = data[9];
      if (data[12] != 0) return failed("interlaced PNG is not read; save the mask without interlacing");
    } else if (type == "PLTE") {
      palette.assign(data, data + length);
    } else if (type == "tRNS") {
      palette_alpha.assign(data, data + length);
    } else if (type == "IDAT") {
      // PNG may split one zlib stream over several IDAT parts at any byte, so they are joined in
      // file order before unpacking.
      compressed.insert(compressed.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  // Samples per pixel, indexed by colour type; 0 marks the numbers 1 and 5, which PNG does not
  // define.
  static const int CHANNELS[] = {1, 0, 3, 1, 2, 0, 4};
  // The range is tested before the lookup. A file without an IHDR part still has the starting -1
  // and is refused here.
  const bool known_type = colour_type >= 0 && colour_type <= 6 && CHANNELS[colour_type] > 0;
  const bool known_depth = bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 || bit_depth == 16;
  if (!known_type || !known_depth) return failed("the PNG file's kind of pixels is not known");
  // The product is taken in 64 bits; in 32 bits 65536x65536 would wrap to 0 and pass. The limit
  // also keeps the unpacked size within zlib's 32-bit counters below.
  if (width == 0 || height == 0 || std::uint64_t{width} * height > MOST_PIXELS) {
    return failed("the PNG picture is " + std::to_string(width) + "x" + std::to_string(height) + ", too large");
  }
  const int channels = CHANNELS[colour_type];
  const std::size_t bits_per_pixel = static_cast<std::size_t>(channels) * static_cast<std::size_t>(bit_depth);
  // Rows are padded to whole bytes: ten pixels of 1 bit take 2 bytes.
  const std::size_t row_bytes = (width * bits_per_pixel + 7) / 8;
  // The filters look back by whole bytes to the same byte of the pixel before. 16-bit RGB steps
  // back 6 bytes, and pixels smaller than a byte step back 1.
  const std::size_t pixel_bytes = std::max<std::size_t>(1, bits_per_pixel / 8);

  // Each row is stored with one filter byte in front of it.
  std::vector<std::uint8_t> rows(height * (row_bytes + 1));
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return failed("zlib cannot start");
  stream.next_in = compressed.data();
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = rows.data();
  stream.avail_out = static_cast<uInt>(rows.size());
  const int inflated = inflate(&stream, Z_FINISH);
  // What counts is that all rows were filled. With Z_FINISH, zlib reports Z_BUF_ERROR when the
  // output is full before the stream has ended, and that is accepted; damaged data gives another
  // result and is refused.
  const bool whole = stream.avail_out == 0 && (inflated == Z_STREAM_END || inflated == Z_OK || inflated == Z_BUF_ERROR);
  inflateEnd(&stream);
  if (!whole) return failed("the PNG file's pixels cannot be unpacked");

  cv::Mat picture(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
  // The row above the first one counts as zeros, as PNG's filters require.
  std::vector<std::uint8_t> previous(row_bytes, 0), current(row_bytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* filtered = &rows[y * (row_bytes + 1)];
    const int filter = filtered[0];
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int raw = filtered[1 + i];
      const int left = i >= pixel_bytes ? current[i - pixel_bytes] : 0;
      const int above = previous[i];
      const int above_left = i >= pixel_bytes ? previous[i - pixel_bytes] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          predicted = left;
          break;
        case 2:
          predicted = above;
          break;
        case 3:
          predicted = (left + above) / 2;
          break;
        case 4:
          predicted = paeth(left, above, above_left);
          break;
        default:
          return failed("the PNG file's rows are not of a known filter");
      }
      // The sum is meant to wrap at 256: raw 250 with predicted 10 gives 4.
      current[i] = static_cast<std::uint8_t>(raw + predicted);
    }
    std::uint8_t* out = picture.ptr<std::uint8_t>(static_cast<int>(y));
    for (std::uint32_t x = 0; x < width; ++x) {
      // Each sample as 8 bits: the high byte of 16, a scaled sub-byte one.
      auto sample = [&](int channel) -> int {
        const std::size_t bit =
            (std::size_t{x} * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)) *
            static_cast<std::size_t>(bit_depth);
        if (bit_depth >= 8) return current[bit / 8];
        // Samples smaller than a byte are packed from the high bit down. At 2 bits, the second
        // pixel of a byte starts at bit 2, so the shift is 8 - 2 - 2 = 4.
        const int shift = 8 - bit_depth - static_cast<int>(bit % 8);
        return (current[bit / 8] >> shift) & ((1 << bit_depth) - 1);
      };
      const int most = bit_depth >= 8 ? 255 : (1 << bit_depth) - 1;
      int level = 0;
      int alpha = 255;
      switch (colour_type) {
        case 0:
          // Stretches small greys to 0 to 255: at 2 bits, 1 becomes 85 and is ignored, 2 becomes
          // 170 and is watched.
          level = sample(0) * 255 / most;
          break;
        case 2:
          level = (sample(0) + sample(1) + sample(2)) / 3;
          break;
        case 3: {
          const auto index = static_cast<std::size_t>(sample(0));
          // The index comes from the pixels and may point past the palette, so its third colour
          // byte must exist before the three are read.
          if (index * 3 + 2 >= palette.size()) return failed("the PNG file's colours are missing");
          level = (palette[index * 3] + palette[index * 3 + 1] + palette[index * 3 + 2]) / 3;
          // The tRNS part may be shorter than the palette; entries past its end stay opaque.
          if (index < palette_alpha.size()) alpha = palette_alpha[index];
          break;
        }
        case 4:
          level = sample(0);
          alpha = sample(1);
          break;
        case 6:
          level = (sample(0) + sample(1) + sample(2)) / 3;
          alpha = sample(3);
          break;
        default:
          break;
      }
      out[x] = level >= 128 && alpha >= 128 ? WATCHED : 0;
    }
    // Later rows need the unfiltered bytes of this one. The buffer swapped in holds old bytes, but
    // each is written before the filters read it as `left`.
    std::swap(previous, current);
  }
  return MaskRead{picture, ""};
}

// The next number of a PGM header, past blanks and "#" comments.
std::optional<long> pgm_number(const std::vector<std::uint8_t>& file, std::size_t& at) {
  // Loops because a comment may be followed by more blanks or another comment.
  for (;;) {
    while (at < file.size() && std::isspace(file[at])) ++at;
    if (at < file.size() && file[at] == '#') {
      while (at < file.size() && file[at] != '\n') ++at;
      continue;
    }
    break;
  }
  long number = 0;
  const std::size_t began = at;
  while (at < file.size() && std::isdigit(file[at]) && number < 1000000000) number = number * 10 + (file[at++] - '0');
  // No digit was found, either at the end of the file or at some other character.
  if (at == began) return std::nullopt;
  return number;
}

MaskRead read_pgm(const std::vector<std::uint8_t>& file) {
  // "P2" writes its samples as decimal text, "P5" as raw bytes. The caller has checked that this
  // byte exists.
  const bool plain = file[1] == '2';
  std::size_t at = 2;
  const auto width = pgm_number(file, at);
  const auto height = pgm_number(file, at);
  const auto most = pgm_number(file, at);
  if (!width || !height || !most || *width <= 0 || *height <= 0 || *most <= 0 || *most > 65535) {
    return failed("the PGM file's header is not readable");
  }
  if (static_cast<std::uint64_t>(*width) * static_cast<std::uint64_t>(*height) > MOST_PIXELS) {
    return failed("the PGM picture is too large");
  }
  cv::Mat picture(static_cast<int>(*height), static_cast<int>(*width), CV_8UC1);
  // The format stores raw samples in two bytes once the largest value passes 255.
  const int sample_bytes = *most > 255 ? 2 : 1;
  ++at;  // the one blank after the header
  for (int y = 0; y < picture.rows; ++y) {
    std::uint8_t* out = picture.ptr<std::uint8_t>(y);
    for (int x = 0; x < picture.cols; ++x) {
      long value = 0;
      if (plain) {
        const auto number = pgm_number(file, at);
        if (!number) return failed("the PGM file ends before its last pixel");
        value = *number;
      } else {
        // Checked for each sample, since the header may promise more pixels than the file holds.
        if (file.size() < at + static_cast<std::size_t>(sample_bytes)) {
          return failed("the PGM file ends before its last pixel");
        }
        // The high byte comes first: 01 00 is 256.
        value = sample_bytes == 2 ? (long{file[at]} << 8) | file[at + 1] : file[at];
        at += static_cast<std::size_t>(sample_bytes);
      }
      // Doubling avoids a rounded half: with a largest value of 255, 128 gives 256 and is watched,
      // 127 gives 254 and is not.
      out[x] = value * 2 >= *most ? WATCHED : 0;
    }
  }
  return MaskRead{picture, ""};
}

}  // namespace

MaskRead read_mask_picture(const std::filesystem::path& path) {
  std::error_code error;
  // The size is asked for first, so that an oversized file is refused before memory is taken for
  // it.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return failed(error.default_error_condition().message());
  if (size > MOST_FILE_BYTES) return failed("the file is larger than 64 MiB");
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return failed("the file cannot be opened");
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
  // A read that comes up short sets the stream's fail state, which the next line turns into a
  // refusal.
  stream.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!stream) return failed("the file cannot be read");
  static const std::uint8_t PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The kind is told by the first bytes and not by the file's name.
  if (file.size() >= 8 && std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), file.begin())) {
    return read_png(file);
  }
  if (file.size() >= 3 && file[0] == 'P' && (file[1] == '5' || file[1] == '2')) return read_pgm(file);
  return failed("it is neither a PNG nor a PGM picture");
}

cv::Mat watched_pixels(const WatchedArea& area, cv::Size size) {
  if (area.everything() || size.empty()) return cv::Mat();
  // Starts fully watched, so that zones without a mask are joined with a neutral picture.
  cv::Mat watched(size, CV_8UC1, cv::Scalar(WATCHED));
  if (!area.mask_picture.empty()) {
    // Each frame pixel takes the mask pixel under its centre.
    cv::resize(area.mask_picture, watched, size, 0, 0, cv::INTER_NEAREST);
  }
  if (!area.zones.empty()) {
    cv::Mat in_zones(size, CV_8UC1, cv::Scalar(0));
    for (const auto& zone : area.zones) {
      // Edges are rounded, not widths, so zones that meet share an edge. In a frame 10 wide, a
      // zone from 0.25 to 0.5 covers columns 3 and 4, and one starting at 0.5 begins at 5.
      const int left = static_cast<int>(std::lround(zone[0] * size.width));
      const int top = static_cast<int>(std::lround(zone[1] * size.height));
      const int right = static_cast<int>(std::lround((zone[0] + zone[2]) * size.width));
      const int bottom = static_cast<int>(std::lround((zone[1] + zone[3]) * size.height));
      // Clipping to the frame keeps the view into in_zones within its bounds.
      const cv::Rect rectangle = cv::Rect(left, top, right - left, bottom - top) & cv::Rect(cv::Point(), size);
      in_zones(rectangle).setTo(cv::Scalar(WATCHED));
    }
    cv::bitwise_and(watched, in_zones, watched);
  }
  return watched;
}

// The comparison is strict: with a share of 0.6 and 10000 watched pixels, 6000 is still motion and
// 6001 is light. A count of 0 never gives a light change, so where watched_pixels returns an empty
// picture the caller has to pass the frame's own pixel count.
bool is_light_change(const LightChangeRule& rule, double motion_area, double watched_pixel_count) {
  return rule.ignore_light_changes && watched_pixel_count > 0.0 && motion_area > rule.share * watched_pixel_count;
}

}  // namespace orvanta
