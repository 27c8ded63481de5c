// The preview's JPEG on Windows: the Windows Imaging Component's encoder,
// into a stream in memory, and its decoder. The Windows build of OpenCV carries no image
// formats, and every Windows has this one.
#include <windows.h>

#include <objbase.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstring>

#include "preview_picture.h"

namespace orvanta {

namespace {

// WIC takes the quality as a fraction from 0 to 1.
constexpr float JPEG_QUALITY = 0.8f;

using Microsoft::WRL::ComPtr;

// COM must be started on this thread, and the picture must be 8-bit BGR with pixels; encode_jpeg
// sees to both. Being a function of its own, it releases all its COM pointers on return, before
// encode_jpeg closes COM.
std::optional<std::vector<unsigned char>> encode_with_wic(const cv::Mat& bgr) {
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.GetAddressOf())))) {
    return std::nullopt;
  }
  ComPtr<IStream> stream;
  // TRUE ties the memory block to the stream: it is freed with the last reference, so the bytes
  // have to be copied out before this function returns.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.GetAddressOf()))) return std::nullopt;
  ComPtr<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.GetAddressOf())) ||
      FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache))) {
    return std::nullopt;
  }
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  if (FAILED(encoder->CreateNewFrame(frame.GetAddressOf(), options.GetAddressOf()))) return std::nullopt;
  PROPBAG2 quality_name = {};
  wchar_t quality_text[] = L"ImageQuality";
  quality_name.pstrName = quality_text;
  VARIANT quality;
  VariantInit(&quality);
  // The type tag must match the member that is filled in, here a 4-byte float.
  quality.vt = VT_R4;
  quality.fltVal = JPEG_QUALITY;
  // An encoder that does not take the quality keeps its own.
  options->Write(1, &quality_name, &quality);
  // SetPixelFormat may replace this with the nearest format the encoder supports. It is compared
  // again afterwards, because the rows are handed over as BGR and would be misread as anything
  // else.
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(frame->Initialize(options.Get())) ||
      FAILED(frame->SetSize(static_cast<UINT>(bgr.cols), static_cast<UINT>(bgr.rows))) ||
      FAILED(frame->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
    return std::nullopt;
  }
  // WritePixels is given one block of stride times rows. A view into a larger picture has gaps
  // between its rows, so it is first cloned into a compact one; 640 pixels then make a stride of
  // 1920 bytes.
  const cv::Mat pixels = bgr.isContinuous() ? bgr : bgr.clone();
  const UINT stride = static_cast<UINT>(pixels.step[0]);
  if (FAILED(frame->WritePixels(static_cast<UINT>(pixels.rows), stride, stride * static_cast<UINT>(pixels.rows),
                                const_cast<BYTE*>(pixels.ptr<BYTE>()))) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit())) {
    return std::nullopt;
  }
  // The stream's own size is used, since the memory block behind it can be larger than what was
  // written. Both commits must come before this, the frame's first and then the encoder's.
  STATSTG written = {};
  HGLOBAL memory = nullptr;
  if (FAILED(stream->Stat(&written, STATFLAG_NONAME)) || FAILED(GetHGlobalFromStream(stream.Get(), &memory))) {
    return std::nullopt;
  }
  const void* start = GlobalLock(memory);
  if (start == nullptr) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(written.cbSize.QuadPart));
  std::memcpy(bytes.data(), start, bytes.size());
  GlobalUnlock(memory);
  return bytes;
}

// Needs COM started, like encode_with_wic, and likewise lets go of its COM pointers before the
// caller closes COM. Any step that fails gives no picture.
std::optional<cv::Mat> decode_with_wic(const std::vector<unsigned char>& jpeg) {
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.GetAddressOf())))) {
    return std::nullopt;
  }
  // This stream reads straight from the caller's bytes without copying them; they outlive it
  // because it ends with this function.
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.GetAddressOf())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), static_cast<DWORD>(jpeg.size())))) {
    return std::nullopt;
  }
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  // Brings whatever pixel format the JPEG decodes to, such as grey, into 24-bit BGR, which is the
  // layout of the CV_8UC3 picture below.
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateDecoderFromStream(stream.Get(), &GUID_ContainerFormatJpeg, WICDecodeMetadataCacheOnDemand,
                                              decoder.GetAddressOf())) ||
      FAILED(decoder->GetFrame(0, frame.GetAddressOf())) ||
      FAILED(factory->CreateFormatConverter(converter.GetAddressOf())) ||
      FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return std::nullopt;
  }
  UINT width = 0;
  UINT height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0) return std::nullopt;
  cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
  const UINT stride = static_cast<UINT>(image.step[0]);
  // The null rectangle asks for the whole picture. A newly made Mat has no gaps between rows, so
  // stride times height is exactly its buffer.
  if (FAILED(converter->CopyPixels(nullptr, stride, stride * height, image.ptr<BYTE>()))) return std::nullopt;
  return image;
}

}  // namespace

std::optional<std::vector<unsigned char>> encode_jpeg(const cv::Mat& bgr) {
  // The encoder is told 24-bit BGR, so any other type is refused here and not converted.
  if (bgr.empty() || bgr.type() != CV_8UC3) return std::nullopt;
  // A thread that already chose the other COM model serves as well
  // (RPC_E_CHANGED_MODE); only a start of our own is undone.
  const HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::optional<std::vector<unsigned char>> bytes = encode_with_wic(bgr);
  // S_FALSE, COM already started in this same model, counts as a success too and needs its
  // matching CoUninitialize.
  if (SUCCEEDED(started)) CoUninitialize();
  return bytes;
}

std::optional<cv::Mat> decode_jpeg(const std::vector<unsigned char>& jpeg) {
  if (jpeg.empty()) return std::nullopt;
  // The same pairing as in encode_jpeg: a failed start is not undone, and the decoding is tried
  // all the same.
  const HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::optional<cv::Mat> image = decode_with_wic(jpeg);
  if (SUCCEEDED(started)) CoUninitialize();
  return image;
}

}  // namespace orvanta
