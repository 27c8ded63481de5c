// The cameras on Windows: DirectShow's video input devices, numbered in the
// order DirectShow lists them, as OpenCV's DirectShow back end numbers them
// when the agent opens camera_index.
#include <windows.h>

#include <dshow.h>
#include <objbase.h>
#include <wrl/client.h>

#include <filesystem>

#include "camera_list.h"
#include "platform.h"

namespace orvanta {

namespace {

using Microsoft::WRL::ComPtr;

std::vector<ListedCamera> list_directshow_cameras() {
  std::vector<ListedCamera> cameras;
  ComPtr<ICreateDevEnum> devices;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(devices.GetAddressOf())))) {
    return cameras;
  }
  ComPtr<IEnumMoniker> monikers;
  // S_FALSE: no device of the kind.
  if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.GetAddressOf(), 0) != S_OK) {
    return cameras;
  }
  ComPtr<IMoniker> moniker;
  for (int index = 0; monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK; ++index) {
    ListedCamera camera{index, {}};
    ComPtr<IPropertyBag> properties;
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                         reinterpret_cast<void**>(properties.GetAddressOf())))) {
      VARIANT name;
      VariantInit(&name);
      if (SUCCEEDED(properties->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
          name.bstrVal != nullptr) {
        camera.name = platform::path_to_utf8(std::filesystem::path(std::wstring(name.bstrVal)));
      }
      VariantClear(&name);
    }
    // A device without a name still counts: the back end numbers it too.
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

}  // namespace

std::vector<ListedCamera> list_cameras() {
  // A thread that already chose the other COM model serves as well
  // (RPC_E_CHANGED_MODE); only a start of our own is undone.
  const HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::vector<ListedCamera> cameras = list_directshow_cameras();
  if (SUCCEEDED(started)) CoUninitialize();
  return cameras;
}

}  // namespace orvanta
