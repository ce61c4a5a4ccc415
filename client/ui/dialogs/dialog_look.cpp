#include "client/ui/dialogs/dialog_look.h"

namespace dialogs::look {

wxImage PagePicture(int) { return wxImage(480, 480); }

wxBitmap LoginPicture() { return wxBitmap(wxImage(150, 350)); }

wxIcon AppIcon() { return wxNullIcon; }

}  // namespace dialogs::look
