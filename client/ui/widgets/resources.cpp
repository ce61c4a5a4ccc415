#include "client/ui/widgets/resources.h"

#include <wx/mstream.h>

#include "client/res/embedded.h"

wxImage EmbeddedImage(const char* file) {
  auto bytes = res::Find(file);
  if (bytes.empty()) return wxImage();
  // The application registers its image handlers at start-up; a test or a
  // tool that shows a widget before that still gets its pictures.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxMemoryInputStream in(bytes.data(), bytes.size());
  return wxImage(in, wxBITMAP_TYPE_PNG);
}

wxBitmap EmbeddedBitmap(const char* file) {
  wxImage image = EmbeddedImage(file);
  return image.IsOk() ? wxBitmap(image) : wxNullBitmap;
}

wxIcon EmbeddedIcon(const char* file) {
  wxBitmap bitmap = EmbeddedBitmap(file);
  if (!bitmap.IsOk()) return wxNullIcon;
  wxIcon icon;
  icon.CopyFromBitmap(bitmap);
  return icon;
}

wxIcon AppIcon() { return EmbeddedIcon("mivo.png"); }
