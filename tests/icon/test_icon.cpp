// The programs' icon: the drawing at the sizes of the icon file, and the icon
// file and the PNG picture the build writes beside the programs, decoded by
// Qt's own readers, which know nothing of how they were written.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QString>

#include <set>

#include "icon_drawing.h"
#include "platform.h"
#include "test_support.h"

namespace {

using orvanta_icon::draw_icon;
using orvanta_icon::RgbaImage;

QString program_file(const char* name) {
  return QString::fromStdString(platform::path_to_utf8(orvanta_test::program_dir() / name));
}

// The drawing as Qt holds an image with alpha: a reader may give back its
// pixels premultiplied, which rounds away the colour of a faint pixel, so
// images are compared as premultiplied.
QImage premultiplied(const RgbaImage& image) {
  return QImage(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888)
      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage premultiplied(const QImage& image) { return image.convertToFormat(QImage::Format_ARGB32_Premultiplied); }

struct Rgba {
  int r, g, b, a;
};

Rgba pixel(const RgbaImage& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

}  // namespace

TEST(Icon, ScaledKeepsItsShapesAtEverySize) {
  for (const int size : orvanta_icon::PROGRAM_ICON_SIZES) {
    SCOPED_TRACE(size);
    const RgbaImage image = draw_icon(size, true);
    ASSERT_EQ(image.width, size);
    ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(size) * size * 4);
    const int middle = size / 2;
    const Rgba centre = pixel(image, middle, middle);
    EXPECT_EQ((centre.r << 16) | (centre.g << 8) | centre.b, 200 << 8) << "the disc's green";
    EXPECT_EQ(centre.a, 255);
    EXPECT_EQ(pixel(image, 0, 0).a, 0) << "a clear corner";
    // The ring's top, an eighth of the size down, stays white and close to
    // opaque even where it is scaled below a pixel.
    const Rgba ring = pixel(image, middle, size / 8);
    EXPECT_EQ(ring.r + ring.g + ring.b, 3 * 255);
    EXPECT_GE(ring.a, 192);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const Rgba here = pixel(image, x, y);
        const Rgba mirrored = pixel(image, size - 1 - x, size - 1 - y);
        ASSERT_EQ(std::tie(here.r, here.g, here.b, here.a), std::tie(mirrored.r, mirrored.g, mirrored.b, mirrored.a))
            << "not symmetric about the centre at " << x << "," << y;
      }
    }
  }
}

TEST(Icon, FileBesideTheProgramsHoldsTheDrawingAtEachSize) {
  QImageReader reader(program_file("orvanta.ico"), "ico");
  ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
  ASSERT_EQ(reader.imageCount(), static_cast<int>(std::size(orvanta_icon::PROGRAM_ICON_SIZES)));
  std::set<int> sizes;
  for (int index = 0; index < reader.imageCount(); ++index) {
    ASSERT_TRUE(reader.jumpToImage(index));
    const QImage decoded = reader.read();
    ASSERT_FALSE(decoded.isNull()) << "image " << index << ": " << reader.errorString().toStdString();
    SCOPED_TRACE(decoded.width());
    ASSERT_EQ(decoded.width(), decoded.height());
    sizes.insert(decoded.width());
    EXPECT_TRUE(premultiplied(decoded) == premultiplied(draw_icon(decoded.width(), true)))
        << "the file's pixels differ from the drawing's";
  }
  EXPECT_EQ(sizes,
            std::set<int>(std::begin(orvanta_icon::PROGRAM_ICON_SIZES), std::end(orvanta_icon::PROGRAM_ICON_SIZES)));
}

TEST(Icon, PictureBesideTheProgramsIsTheDrawingAt256) {
  QImage decoded;
  ASSERT_TRUE(decoded.load(program_file("orvanta.png"), "png"));
  ASSERT_EQ(decoded.size(), QSize(256, 256));
  EXPECT_TRUE(decoded.hasAlphaChannel());
  EXPECT_TRUE(premultiplied(decoded) == premultiplied(draw_icon(256, true)));
}
