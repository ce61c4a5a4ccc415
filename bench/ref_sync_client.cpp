// The reference for the first-sync benchmark: a minimal libcurl client that
// makes the same uploads (or downloads) as the daemon, straight to devcloud,
// with no database, no scan, no watcher and no state of its own.
//
//   ref_sync_client HOST_URL USER PASSWORD up|down FOLDER [THREADS]
//
// up:   makes every folder under FOLDER (mkdir_p), then uploads every file
//       with one small upload each (mkchan once per thread, then create with
//       the put callback), THREADS uploads at a time.
// down: reads the change list from version 0, makes the folders under
//       FOLDER and downloads every file (get, then a ranged GET with the sid
//       cookie), THREADS downloads at a time.
// Prints one JSON line {"files":n,"folders":n,"bytes":n,"seconds":s}; exit 1
// on any failed request.
#include <curl/curl.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every failure ends the whole process with exit status 1, including failures on worker threads,
// so no caller checks for an error return.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ref_sync_client: %s\n", what.c_str());
  std::exit(1);
}

// The service's path escaper: '!' for '/', 'HH for bytes outside the set.
std::string EncodeURI(const std::string& text) {
  static const std::string keep = "-_.~*()$&+,:;=@";
  static const char* hex = "0123456789ABCDEF";
  std::string esc;
  // Bytes are taken as unsigned so that isalnum gets a valid argument, and each byte of a UTF-8
  // name escapes on its own, e.g. 0xC3 becomes 'C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      esc += static_cast<char>(c);
    } else if (c == '/') {
      esc += '!';
    } else {
      esc += '\'';
      esc += hex[c >> 4];
      esc += hex[c & 15];
    }
  }
  size_t n = text.size();
  // The leading '!' is left off when the unescaped text starts with '/' or ':' or has ':' at index
  // 4, 5 or 16. For example "12345:a b" has ':' at index 5 and becomes "12345:a'20b", while
  // "docs/a" becomes "!docs!a".
  bool bare = !text.empty() && (text[0] == '/' || text[0] == ':' || (n > 16 && text[16] == ':') ||
                                (n > 5 && (text[4] == ':' || text[5] == ':')));
  return bare ? esc : "!" + esc;
}

std::string FormEscape(CURL* h, const std::string& v) {
  // curl_easy_escape percent-encodes the value so that a user or password holding '&' or '='
  // cannot split the form; its result is copied out and released with curl_free.
  char* e = curl_easy_escape(h, v.data(), static_cast<int>(v.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// libcurl write callback: appends each received piece to the std::string given as user data and
// returns the full count, since any other return makes libcurl abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Owns one easy handle reused for every request it makes; each request resets the handle first, so
// no option from the previous request carries over. Each worker thread builds its own Http.
struct Http {
  CURL* h = curl_easy_init();
  // When non-empty, Post sends it as a bearer Authorization header; Download does not send it.
  std::string token;
  ~Http() { curl_easy_cleanup(h); }

  // POST with a body; returns the status and fills `reply`.
  long Post(const std::string& url, const std::string& body, std::string* reply, const char* type = nullptr) {
    reply->clear();
    curl_easy_reset(h);
    curl_slist* hdr = nullptr;
    if (!token.empty()) hdr = curl_slist_append(hdr, ("Authorization: Bearer " + token).c_str());
    // An empty Expect: header keeps libcurl from sending Expect: 100-continue on large bodies and
    // waiting for the server before sending the body.
    hdr = curl_slist_append(hdr, "Expect:");
    if (type) hdr = curl_slist_append(hdr, (std::string("Content-Type: ") + type).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl reads the body in place rather than copying it, so body must outlive
    // curl_easy_perform; the explicit size lets upload data contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
    CURLcode rc = curl_easy_perform(h);
    // The header list is freed only after the transfer, since libcurl reads it while performing.
    curl_slist_free_all(hdr);
    // Only transport failures end the program here; an HTTP error status is returned for the
    // caller to judge.
    if (rc != CURLE_OK) Die("POST " + url + ": " + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  Json::Value PostJson(const std::string& url, const std::string& body = "", const char* type = nullptr) {
    std::string reply;
    long status = Post(url, body, &reply, type);
    // A 206 counts as success as well as 200; pull uses 206 to say more changes follow.
    if (status != 200 && status != 206) Die("POST " + url + ": status " + std::to_string(status) + " " + reply);
    Json::Value v;
    std::istringstream in(reply);
    if (!(in >> v)) Die("POST " + url + ": bad JSON");
    return v;
  }

  // GET into a file from offset 0 with the sid cookie.
  void Download(const std::string& url, const std::string& sid, const std::string& path) {
    std::string body;
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_COOKIE, ("sid=" + sid).c_str());
    // The open range "0-" asks for the whole body as a ranged request, so either 200 or 206 is
    // accepted below.
    curl_easy_setopt(h, CURLOPT_RANGE, "0-");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) Die("GET " + url + ": " + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 206) Die("GET: status " + std::to_string(status));
    // The whole body is held in memory before the file is written, so memory grows with the
    // largest downloaded file.
    std::ofstream(path, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  }
};

// fs and io are the service base URLs returned by /hosts; token is the access token from the
// password grant.
struct Session {
  std::string fs, io, token;
};

// The order matters: /connect gives the account URL, the password grant there gives the token,
// /hosts is asked with that token set, and /init is called on the fs host before the session is
// handed out.
Session SignIn(const std::string& host, const std::string& user, const std::string& password) {
  Http c;
  std::string form = "agent=mivo-bench-reference";
  Json::Value conn = c.PostJson(host + "/connect", form, "application/x-www-form-urlencoded");
  std::string acct = conn["account"].asString();
  Json::Value tok = c.PostJson(acct + "/oauth2/token",
                               "grant_type=password&username=" + FormEscape(c.h, user) +
                                   "&password=" + FormEscape(c.h, password) +
                                   "&device_id=0000000000000000000000000000&client_id=bench",
                               "application/x-www-form-urlencoded");
  c.token = tok["access_token"].asString();
  Json::Value hosts = c.PostJson(host + "/hosts", form, "application/x-www-form-urlencoded");
  Session s{hosts["fs"].asString(), hosts["io"].asString(), c.token};
  Http init;
  init.token = s.token;
  init.PostJson(s.fs + "/init", "apiVer=1", "application/x-www-form-urlencoded");
  return s;
}

// Reads the whole file into one string, which Upload then sends as a single request body.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Modification time in 100-nanosecond units since the Unix epoch: 1.5 s gives 1,500,000,000 ns,
// then 15,000,000 units.
int64_t EditTime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) Die("stat " + p.string());
  return (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) / 100;
}

// Sixteen characters from a 64-symbol alphabet; 64 divides 2^64, so rng() % 64 carries no bias,
// and the per-thread engine needs no lock.
std::string RandomSid() {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string s;
  for (int i = 0; i < 16; i++) s += a[rng() % 64];
  return s;
}

// Atomic because worker threads add to them concurrently; main reads them only after every worker
// has joined.
struct Counts {
  std::atomic<int64_t> files{0}, folders{0}, bytes{0};
};

void Up(const Session& s, const fs::path& root, int threads, Counts& n) {
  Http c;
  c.token = s.token;
  // "/stat/!" asks for the root, '!' being the escaped '/'.
  std::string rootId = c.PostJson(s.fs + "/stat/!")["id"].asString();
  // Folders in path order, so that a parent is made before its children.
  std::vector<fs::path> dirs;
  struct File {
    fs::path path;
    std::string pid;
  };
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) dirs.push_back(it->path());
  }
  // ids.at below needs every parent already in the map; a missing one throws std::out_of_range and
  // ends the program.
  std::sort(dirs.begin(), dirs.end());
  std::map<fs::path, std::string> ids{{root, rootId}};
  for (const auto& d : dirs) {
    std::string pid = ids.at(d.parent_path());
    // The folder is named as "<parent id>:<name>", and the id returned keys its own children.
    ids[d] = c.PostJson(s.fs + "/mkdir_p/" + EncodeURI(pid + ":" + d.filename().string()))["id"].asString();
    n.folders++;
  }
  // A second walk, made once every folder has an id, so each file can be given its parent's id.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back({it->path(), ids.at(it->path().parent_path())});
  }
  // Per-thread upload state: the channel from mkchan, and fid counting up from 0, so each thread's
  // files get 1, 2, 3 and so on within its own channel.
  struct Upload {
    const Session& s;
    Counts& n;
    std::string chan;
    int64_t fid = 0;
    void init(Http& c) {
      c.token = s.token;
      chan = c.PostJson(s.io + "/mkchan")["id"].asString();
    }
    void operator()(Http& c, const File& f) {
      std::string data = ReadAll(f.path);
      // The fs put address, with parent id, name and edit time, which is escaped again whole as
      // one segment of the io create address.
      std::string callback = s.fs + "/put/" + EncodeURI(f.pid + ":" + f.path.filename().string()) + "/editTime/" +
                             std::to_string(EditTime(f.path));
      Json::Value r = c.PostJson(s.io + "/chan/" + chan + "/create/" + EncodeURI(callback) + "/fid/" +
                                     std::to_string(++fid) + "/fsize/" + std::to_string(data.size()),
                                 data, "application/octet-stream");
      // A reply without "data" means the service did not finish the file from this one request.
      if (!r.isMember("data")) Die("upload of " + f.path.string() + " not complete");
      n.files++;
      n.bytes += static_cast<int64_t>(data.size());
    }
  };
  // Each thread has its own connection and channel.
  std::atomic<size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      Http hc;
      Upload u{s, n, "", 0};
      u.init(hc);
      // Each worker takes the next index from the shared atomic counter, so every file goes to one
      // thread only and faster threads take more.
      for (size_t i; (i = next++) < files.size();) u(hc, files[i]);
    });
  }
  for (auto& t : ts) t.join();
}

void Down(const Session& s, const fs::path& root, int threads, Counts& n) {
  Http c;
  c.token = s.token;
  std::string rootId = c.PostJson(s.fs + "/stat/!")["id"].asString();
  std::map<std::string, fs::path> paths{{rootId, root}};
  struct File {
    std::string id, hash;
    fs::path path;
    int64_t size;
  };
  std::vector<File> files;
  int64_t ver = 0;
  // Pages through the change list: each entry's ver becomes the next starting version, a 206 reply
  // asks again from there, and a 200 ends the loop.
  for (;;) {
    std::string reply;
    long status = c.Post(s.fs + "/pull/" + std::to_string(ver), "", &reply);
    if (status != 200 && status != 206) Die("pull: status " + std::to_string(status));
    Json::Value list;
    std::istringstream in(reply);
    if (!(in >> list) || !list.isArray()) Die("pull: bad JSON");
    for (const auto& e : list) {
      ver = e["ver"].asInt64();
      if (e["deleted"].asInt64() != 0) continue;
      // The parent folder must have appeared earlier in the list; otherwise paths.at throws and
      // the program ends.
      fs::path p = paths.at(e["pid"].asString()) / e["name"].asString();
      // Entries of type 2 are made as folders and recorded for their children; every other type is
      // queued as a file.
      if (e["type"].asInt() == 2) {
        fs::create_directories(p);
        paths[e["id"].asString()] = p;
        n.folders++;
      } else {
        files.push_back({e["id"].asString(), e["hash"].asString(), p, e["fsize"].asInt64()});
      }
    }
    if (status == 200) break;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      Http hc;
      hc.token = s.token;
      for (size_t i; (i = next++) < files.size();) {
        const File& f = files[i];
        // A fresh session id for each file, sent in the get request and again as the sid cookie on
        // the download.
        std::string sid = RandomSid();
        Json::Value g = hc.PostJson(s.fs + "/get/" + EncodeURI(f.id + ":") + "/sid/" + sid + "/base/" + f.hash);
        hc.Download(g["url"].asString(), sid, f.path.string());
        n.files++;
        n.bytes += f.size;
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: ref_sync_client HOST_URL USER PASSWORD up|down FOLDER [THREADS]\n");
    return 2;
  }
  std::string mode = argv[4];
  // Three workers by default; a non-numeric count parses as 0 and is raised to 1.
  int threads = argc > 6 ? std::atoi(argv[6]) : 3;
  if (threads < 1) threads = 1;
  // Done once, before any worker thread starts, as libcurl requires.
  curl_global_init(CURL_GLOBAL_ALL);
  auto t0 = std::chrono::steady_clock::now();
  Session s = SignIn(argv[1], argv[2], argv[3]);
  Counts n;
  if (mode == "up") {
    Up(s, argv[5], threads, n);
  } else if (mode == "down") {
    // The destination root is made first so that files lying directly under FOLDER can be written.
    fs::create_directories(argv[5]);
    Down(s, argv[5], threads, n);
  } else {
    Die("mode must be up or down");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Printed only on success, since every failure exits earlier; the seconds include sign-in.
  std::printf("{\"files\":%lld,\"folders\":%lld,\"bytes\":%lld,\"seconds\":%.3f}\n",
              static_cast<long long>(n.files.load()), static_cast<long long>(n.folders.load()),
              static_cast<long long>(n.bytes.load()), secs);
  return 0;
}
