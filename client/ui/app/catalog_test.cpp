#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/intl.h>
#include <wx/translation.h>

#include "client/ui/app/menu_model.h"
#include "client/ui/widgets/account_menu_item.h"
#include "client/ui/widgets/format.h"

namespace {

TEST(Catalog, SimplifiedChineseTextsAndFormats) {
  wxInitializer wx;  // the catalog loader asks the library for standard folders
  ASSERT_TRUE(wx.IsOk());
  auto* translations = new wxTranslations;
  wxTranslations::Set(translations);
  wxFileTranslationsLoader::AddCatalogLookupPathPrefix(MIVO_CATALOG_DIR);
  translations->SetLanguage(wxLANGUAGE_CHINESE_SIMPLIFIED);
  ASSERT_TRUE(translations->AddCatalog("mivo"));

  EXPECT_EQ(menu::PauseLabel(3), wxString::FromUTF8("恢复同步"));
  EXPECT_EQ(FormatTimeLeft(3900), wxString::FromUTF8("1 小时5 分钟"));
  EXPECT_EQ(AccountMenuItem::QuotaText(80.0, 5368709120.0),
            wxString::FromUTF8("已使用 80%（共 5.0GB）。该获取更多空间了。"));
  EXPECT_EQ(wxString(_("E&xit")), wxString::FromUTF8("退出(&X)"));
  // Texts marked where they are defined and translated where they are shown.
  EXPECT_EQ(wxGetTranslation("Device Name:"), wxString::FromUTF8("设备名称："));
  EXPECT_EQ(wxGetTranslation("Please wait. Verifying account information now..."),
            wxString::FromUTF8("请稍候，正在验证账户信息..."));
  EXPECT_EQ(wxString(_("The Mivo sync service is not running.")), wxString::FromUTF8("Mivo 同步服务未运行。"));
  EXPECT_EQ(wxGetTranslation("Display status overlay icons in sync folder."),
            wxString::FromUTF8("在同步文件夹中显示状态图标。"));
  // Texts long enough to be written over two lines in the catalog.
  EXPECT_EQ(wxGetTranslation("Login failed as one important component of Mivo does not work. Please quit Mivo and "
                             "restart, and then try again."),
            wxString::FromUTF8("Mivo 的一个重要组件无法工作，登录失败。请退出 Mivo 并重新启动，然后再试。"));
  wxTranslations::Set(nullptr);
}

}  // namespace
