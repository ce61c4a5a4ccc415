// mivo: the tray client.
#include "client/ui/app/app.h"

wxIMPLEMENT_APP(MivoApp);
