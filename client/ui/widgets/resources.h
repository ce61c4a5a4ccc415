// Pictures compiled into the program (client/res), by file name
// ("down.png"). An unknown name gives the library's empty picture.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>

wxImage EmbeddedImage(const char* file);
wxBitmap EmbeddedBitmap(const char* file);
wxIcon EmbeddedIcon(const char* file);
// The application's icon (the icon resource "A" and "res/mivo.xpm").
wxIcon AppIcon();
