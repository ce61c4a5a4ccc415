/*
 * Fakes a file manager on the session bus by calling GIO through functions found by name with
 * dlsym and cast to hand-written signatures, so no GIO declarations are needed. Start gets the
 * session connection, registers the object described by kXml with a method table that routes calls
 * to OnMethod, and asks for the bus name. OnAcquired sets owned_ later, from the main loop.
 * OnMethod keeps the printed arguments of each ShowItems call in calls_. The destructor releases
 * the name, the object and the connection, in the reverse order of Start.
 */
#include "tests/gui/fake_file_manager.h"

#include <dlfcn.h>

namespace mivotest {
namespace {

template <class F>
F Gio(const char* name) {
  // RTLD_DEFAULT searches symbols already loaded in the process, so this yields null when GIO is
  // not loaded.
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// GIO's method table: three calls and room for eight more pointers.
struct VTable {
  void (*methodCall)(void*, const char*, const char*, const char*, const char*, void*, void*, void*);
  void* getProperty;
  void* setProperty;
  // Zeroed pointers fill the table to the size GIO reads.
  void* padding[8];
};

const char kXml[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

}  // namespace

bool FakeFileManager::Start() {
  auto busGet = Gio<void* (*)(int, void*, void**)>("g_bus_get_sync");
  auto nodeNew = Gio<void* (*)(const char*, void**)>("g_dbus_node_info_new_for_xml");
  auto lookup = Gio<void* (*)(void*, const char*)>("g_dbus_node_info_lookup_interface");
  auto registerObject = Gio<unsigned (*)(void*, const char*, void*, const VTable*, void*, void*, void**)>(
      "g_dbus_connection_register_object");
  auto ownName = Gio<unsigned (*)(void*, const char*, int, void (*)(void*, const char*, void*),
                                  void (*)(void*, const char*, void*), void*, void*)>("g_bus_own_name_on_connection");
  // Any missing symbol ends Start before anything is acquired.
  if (!busGet || !nodeNew || !lookup || !registerObject || !ownName) return false;
  connection_ = busGet(2 /* session */, nullptr, nullptr);
  if (!connection_) return false;
  void* node = nodeNew(kXml, nullptr);  // kept for the life of the test binary
  if (!node) return false;
  // Static because GIO keeps the table's address for as long as the object stays registered;
  // `this` becomes the user data that the callbacks get as `self`.
  static const VTable table{&FakeFileManager::OnMethod, nullptr, nullptr, {}};
  object_ = registerObject(connection_, "/org/freedesktop/FileManager1", lookup(node, "org.freedesktop.FileManager1"),
                           &table, this, nullptr, nullptr);
  if (!object_) return false;
  name_ = ownName(connection_, "org.freedesktop.FileManager1", 0, &FakeFileManager::OnAcquired, nullptr, this,
                  nullptr);
  // A nonzero id only means the request was made; the name is held once OnAcquired has run.
  return name_ != 0;
}

FakeFileManager::~FakeFileManager() {
  auto unown = Gio<void (*)(unsigned)>("g_bus_unown_name");
  auto unregister = Gio<int (*)(void*, unsigned)>("g_dbus_connection_unregister_object");
  auto unref = Gio<void (*)(void*)>("g_object_unref");
  if (name_ && unown) unown(name_);
  if (object_ && unregister) unregister(connection_, object_);
  if (connection_ && unref) unref(connection_);
}

void FakeFileManager::OnMethod(void*, const char*, const char*, const char*, const char* method, void* parameters,
                               void* invocation, void* self) {
  auto print = Gio<char* (*)(void*, int)>("g_variant_print");
  auto gfree = Gio<void (*)(void*)>("g_free");
  auto reply = Gio<void (*)(void*, void*)>("g_dbus_method_invocation_return_value");
  if (std::string(method) == "ShowItems") {
    char* text = print(parameters, 0);
    static_cast<FakeFileManager*>(self)->calls_.push_back(text);
    gfree(text);
  }
  // Every method, ShowItems or not, gets an empty reply so the caller's call completes.
  reply(invocation, nullptr);
}

void FakeFileManager::OnAcquired(void*, const char*, void* self) { static_cast<FakeFileManager*>(self)->owned_ = true; }

}  // namespace mivotest
