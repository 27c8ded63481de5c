// Writing the icon as PNG and ICO; see icon_files.h. Every number in both
// formats is written byte by byte, so the files are the same on any machine.
#include "icon_files.h"

#include <stdexcept>

#include <zlib.h>

namespace orvanta_icon {

namespace {

void put_u16_le(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put_u32_le(std::string& out, unsigned long value) {
  put_u16_le(out, static_cast<unsigned>(value & 0xFFFF));
  put_u16_le(out, static_cast<unsigned>((value >> 16) & 0xFFFF));
}

void put_u32_be(std::string& out, unsigned long value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// One PNG chunk: length, type, data, and the CRC of type and data.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32_be(out, data.size());
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put_u32_be(out, crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
}

// A bitmap entry of an icon file: the header (whose height counts the colour
// rows and the mask's, as icons have it), the BGRA rows bottom up, and the
// 1-bit mask, all clear, since the alpha says what is transparent.
std::string bitmap_entry(const RgbaImage& image) {
  std::string out;
  put_u32_le(out, 40);
  put_u32_le(out, static_cast<unsigned long>(image.width));
  put_u32_le(out, static_cast<unsigned long>(image.height) * 2);
  put_u16_le(out, 1);   // planes
  put_u16_le(out, 32);  // bits per pixel
  put_u32_le(out, 0);   // no compression
  put_u32_le(out, 0);
  put_u32_le(out, 0);
  put_u32_le(out, 0);
  put_u32_le(out, 0);
  put_u32_le(out, 0);
  for (int y = image.height - 1; y >= 0; --y) {
    for (int x = 0; x < image.width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
      out += static_cast<char>(image.rgba[at + 2]);
      out += static_cast<char>(image.rgba[at + 1]);
      out += static_cast<char>(image.rgba[at + 0]);
      out += static_cast<char>(image.rgba[at + 3]);
    }
  }
  // Mask rows are padded to whole 32-bit words.
  const std::size_t mask_row_bytes = static_cast<std::size_t>((image.width + 31) / 32) * 4;
  out.append(mask_row_bytes * image.height, '\0');
  return out;
}

}  // namespace

std::string png_file(const RgbaImage& image) {
  // Each row is preceded by its filter type: none.
  std::string rows;
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    rows += '\0';
    rows.append(reinterpret_cast<const char*>(image.rgba.data()) + y * row_bytes, row_bytes);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib could not compress the image");
  }
  packed.resize(packed_size);

  std::string header;
  put_u32_be(header, static_cast<unsigned long>(image.width));
  put_u32_be(header, static_cast<unsigned long>(image.height));
  header += '\x08';        // bits per channel
  header += '\x06';        // RGBA
  header.append(3, '\0');  // deflate, adaptive filtering, no interlacing

  std::string out = "\x89PNG\r\n\x1a\n";
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

std::string ico_file(const std::vector<RgbaImage>& images) {
  std::vector<std::string> entries;
  for (const RgbaImage& image : images) {
    if (image.width != image.height || image.width < 1 || image.width > 256) {
      throw std::invalid_argument("an icon image is square, of 1 to 256 pixels");
    }
    entries.push_back(image.width == 256 ? png_file(image) : bitmap_entry(image));
  }

  std::string out;
  put_u16_le(out, 0);  // reserved
  put_u16_le(out, 1);  // an icon, not a cursor
  put_u16_le(out, static_cast<unsigned>(images.size()));
  unsigned long offset = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    // A size of 256 is written as 0, the byte's wrap-around.
    out += static_cast<char>(images[i].width & 0xFF);
    out += static_cast<char>(images[i].height & 0xFF);
    out += '\0';          // no palette
    out += '\0';          // reserved
    put_u16_le(out, 1);   // planes
    put_u16_le(out, 32);  // bits per pixel
    put_u32_le(out, entries[i].size());
    put_u32_le(out, offset);
    offset += entries[i].size();
  }
  for (const std::string& entry : entries) out += entry;
  return out;
}

}  // namespace orvanta_icon
