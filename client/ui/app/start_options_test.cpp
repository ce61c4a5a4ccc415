/*
 * Table tests for ApplySwitches, AsksToLinkFirst, the language choice and channel names, together
 * with checks of the progress-row text, transfer percent, headline and speed line, and the
 * feedback address, URI escaping and web-address test. Each expectation is a literal string or
 * number, so a changed format shows as a plain mismatch.
 */
#include "client/ui/app/start_options.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "client/ui/app/info_text.h"
#include "client/ui/app/web.h"

namespace {

TEST(StartOptions, SwitchesChooseModeArgsAndWebsite) {
  struct Case {
    Switches s;
    int channel;
    const char* mode;
    const char* args;
    const char* website;
  } cases[] = {
      {{}, 2, "", "", kWebsite},
      {{.dev = true}, 2, "", " -d", kDevWebsite},
      {{.local = true}, 2, "", " -l", kLocalWebsite},
      {{.dev = true, .local = true}, 2, "", " -l", kLocalWebsite},
      {{}, 6, "", " -d", kDevWebsite},
      {{.hasMode = true, .mode = "firstrun"}, 2, "firstrun", "", kWebsite},
      {{.autorun = true, .hasMode = true, .mode = "firstrun"}, 2, "autorun", "", kWebsite},
      {{.autorun = true, .sendto = true}, 2, "sendto", "", kWebsite},
  };
  // Each case runs alone; the -d, -l and channel 6 rows show precedence, the mode rows show -s
  // over -r over -m.
  for (const auto& c : cases) {
    StartOptions o = ApplySwitches(c.s, c.channel);
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.daemonArgs, c.args);
    EXPECT_EQ(o.website, c.website);
  }
}

TEST(StartOptions, OnlyALoneFirstDashSAsksToLink) {
  // argc 2 is passed with three entries: only argv[1] matters.
  wxString asks[] = {"mivo", "-s", "x"};
  wxString second[] = {"mivo", "-r", "-s"};
  wxString glued[] = {"mivo", "-sx"};
  wxString alone[] = {"mivo"};
  EXPECT_TRUE(AsksToLinkFirst(2, asks));
  // A "-s" in second place does not ask.
  EXPECT_FALSE(AsksToLinkFirst(3, second));
  // "-sx" is not exactly "-s".
  EXPECT_FALSE(AsksToLinkFirst(2, glued));
  EXPECT_FALSE(AsksToLinkFirst(1, alone));
}

TEST(StartOptions, LanguageChoiceIsExact) {
  EXPECT_TRUE(ChoosesChinese("wxLANGUAGE_CHINESE_SIMPLIFIED"));
  // The comparison is case-sensitive; the lower-case spelling counts as English.
  EXPECT_FALSE(ChoosesChinese("wxlanguage_chinese_simplified"));
  EXPECT_FALSE(ChoosesChinese("wxLANGUAGE_ENGLISH"));
  EXPECT_FALSE(ChoosesChinese(""));
  EXPECT_EQ(DefaultLanguage(true), "wxLANGUAGE_CHINESE_SIMPLIFIED");
  EXPECT_EQ(DefaultLanguage(false), "wxLANGUAGE_ENGLISH");
  EXPECT_EQ(ChannelName(2), "beta");
  EXPECT_EQ(ChannelName(6), "engineering");
  EXPECT_EQ(ChannelName(0), "unknown");
}

TEST(ProgressText, RowsHeadlineAndSpeeds) {
  std::string fifty = "dir/" + std::string(25, 'a') + std::string(25, 'b');
  // The 50-character name after "dir/" is cut to 15 + "..." + 15; 1025 bytes show as "1.0KB" and
  // 20000 as "19KB".
  EXPECT_EQ(TransferRowText(fifty, 1025, 20000), "aaaaaaaaaaaaaaa...bbbbbbbbbbbbbbb  [1.0KB/19KB]");
  EXPECT_EQ(TransferRowText("top.txt", 0, 0), "top.txt  [0B/0B]");
  EXPECT_EQ(TransferRowText("dir/caf\xe9.txt", 0, 0), "caf\\xe9.txt  [0B/0B]");  // a stray byte is shown, escaped
  // A zero total gives 0 rather than dividing by zero.
  EXPECT_EQ(TransferPercent(50, 0), 0);
  EXPECT_EQ(TransferPercent(999, 1000), 99);
  EXPECT_EQ(TransferPercent(1300, 1000), 130);
  // Absurd numbers from the daemon stay in range.
  EXPECT_EQ(TransferPercent(1e30, 1), INT_MAX);
  EXPECT_EQ(TransferPercent(-1e30, 1), INT_MIN);
  EXPECT_EQ(TransferPercent(std::nan(""), 1), 0);

  // With nothing remaining the headline is empty whatever the file count.
  EXPECT_EQ(Headline(2, 0, 7), "") << "nothing remains: no headline, even while files move";
  EXPECT_EQ(Headline(2, 3, 7), "Mivo is syncing 7 files ...");
  EXPECT_EQ(Headline(2, 3, 0), "Mivo is working...");
  EXPECT_EQ(Headline(1, 4, 7), "Mivo is processing 4 directories...");

  // 59 seconds show as "<1 min"; with first argument 1, below, only the remaining time appears,
  // 3900 seconds as "1 hrs5 mins".
  EXPECT_EQ(SpeedLine(2, 2048, 0, 59), "Download 2.0KB/s, Upload 0B/s  |  <1 min remaining");
  EXPECT_EQ(SpeedLine(1, 2048, 0, 3900), "1 hrs5 mins remaining");
}

TEST(Web, FeedbackAddressIsEscaped) {
  // Spaces become %20 while "/" and parentheses stay; the true last argument appends ";64 bit".
  EXPECT_EQ(FeedbackAddress("https://www.mivo.example", "linux", "0.9.29.0", "Debian GNU/Linux 12 (bookworm)", true),
            "https://www.mivo.example/feedback?c=linux&v=0.9.29.0&ag=Debian%20GNU/Linux%2012%20(bookworm);64%20bit");
  // A valid escape like %41 is kept, a bad one's "%" becomes %25, and a non-ASCII character is
  // encoded as its UTF-8 bytes.
  EXPECT_EQ(EscapeUri(wxString::FromUTF8("http://h/a b\"<\xc3\xa9>%41%zz")), "http://h/a%20b%22%3C%C3%A9%3E%41%25zz");
  EXPECT_TRUE(IsWebAddress("HTTPS://x"));
  EXPECT_TRUE(IsWebAddress("http://x"));
  // Only http and https pass, with the scheme matched case-insensitively.
  EXPECT_FALSE(IsWebAddress("file:///etc/passwd"));
  EXPECT_FALSE(IsWebAddress("javascript:alert(1)"));
}

}  // namespace
