/*
 * Connects the remote file service to the sync core. On the pull side, Pull reads the change list
 * in pages through PullOnce and Get opens a file for resumable download. On the push side,
 * folders, uploads, moves and one-batch deletes are sent. Every name that goes to the service is
 * first checked as UTF-8 by refuseBadName. Entries are addressed as "pid:name" or "id:". Each
 * upload borrows a channel from the pool for the length of the call and shares the adapter's
 * runner_ with other uploads.
 */
#include "daemon/se/rfs.h"

#include <json/json.h>

#include "daemon/base/api/api.h"
#include "daemon/base/json/json.h"
#include "daemon/base/log/log.h"
#include "daemon/service/ios/objid.h"

namespace se {

std::tuple<std::vector<zse::PullEntry>, int, err::Error> PullOnce(const fs::Service& service, int64_t base,
                                                                  int64_t limit) {
  // For example, base 100 and limit 50 give Host + "/pull/100/limit/50"; a limit of 0 or less
  // leaves off the limit part.
  std::string url = service.Host + "/pull/" + std::to_string(base);
  if (limit > 0) url += "/limit/" + std::to_string(limit);
  Json::Value v;
  auto [code, e] = service.Conn.Call(&v, url);
  if (e) {
    MLOG << "PullOnce failed: " << e;
    return {{}, code, e};
  }
  std::vector<zse::PullEntry> list;
  // A null body is an empty page, not an error, and the service's code is kept.
  if (v.isNull()) return {list, code, nullptr};
  if (!v.isArray()) {
    MLOG << "PullOnce failed: the change list is not an array";
    return {{}, api::EUnexceptedResponse, api::Errno(api::EUnexceptedResponse)};
  }
  // Entries are decoded in place; one entry that fails drops the whole page.
  list.resize(v.size());
  for (Json::ArrayIndex i = 0; i < v.size(); i++) {
    if (err::Error de = zse::DecodePullEntry(v[i], list[i])) {
      MLOG << "PullOnce failed: " << de;
      return {{}, api::EUnexceptedResponse, de};
    }
  }
  return {std::move(list), code, nullptr};
}

zse::PullResult RFS::Pull(int64_t version) {
  zse::PullResult r;
  r.Next = version;
  int64_t base = version;
  for (;;) {
    auto [list, code, e] = PullOnce(*FS, base, 0);
    if (e) {
      r.Err = e;
      break;
    }
    if (list.empty()) break;
    // Without this check the base would not move and the same page would be asked for again and
    // again. For example, with Next at 100, a page ending at version 100 ends the pass with an
    // error.
    if (list.back().Ver <= r.Next) {
      MLOG << "RFS.Pull: the change list's last version " << list.back().Ver << " does not pass " << r.Next;
      r.Err = api::Errno(api::EUnexceptedResponse);
      break;
    }
    // For example, a pull from 100 whose page ends at 140 with code 206 asks next for "/pull/140".
    base = r.Next = list.back().Ver;
    r.Entries.insert(r.Entries.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    // Any code other than 206, including 200, means this page was the last.
    if (code != 206) break;
  }
  // Entries gathered before an error are returned to the caller but not reported to Event.
  if (!r.Err && !r.Entries.empty() && Event) Event->OnPull(r.Entries);
  return r;
}

zse::GetResult RFS::Get(const std::string& id, const std::string& base) {
  zse::GetResult r;
  std::string sid = ios::CreateSid();
  // "id:" addresses the file by its own id. Each call gets a fresh sid.
  auto [reader, ge] = FS->GetResumable(id + ":", sid, base);
  if (ge) {
    MLOG << "[PULL] RFS.Get " << id << ": " << api::EInvalidArgs << " " << ge;
    r.Code = api::EInvalidArgs, r.Err = ge;
    return r;
  }
  err::Error e = reader->Request();
  MLOG << "[PULL] RFS.Get " << id << ": " << reader->Ret.Code << " " << e;
  // The reader is closed on each failure path here. On success it is handed over in r.Body and is
  // not closed here.
  if (e) {
    reader->Close();
    r.Code = reader->Ret.Code, r.Err = e;
    return r;
  }
  fs::GetRet ret;
  // The answer to the request gives the size, edit time and permission copied into r.Meta.
  if (err::Error de = json::Decode(reader->Ret.Data, &ret)) {
    reader->Close();
    r.Code = api::EUnexceptedResponse, r.Err = de;
    return r;
  }
  r.Meta = {ret.Fsize, ret.EditTime, ret.Perm};
  r.Body = std::move(reader);
  r.Code = 200;
  return r;
}

zse::NotModifiedResult RFS::IsNotModified(const std::string&, const std::string&, const zse::PullEntry&) {
  return {};
}

namespace {

// The service takes names as UTF-8 text: a local name that is not valid
// UTF-8 (bytes of another encoding) is never sent; the entry fails with 400
// and keeps its error state until it is renamed.
err::Error refuseBadName(const char* op, const std::string& name) {
  if (json::ValidUtf8(name)) return nullptr;
  MLOG << op << ": the name \"" << json::ToValidUtf8(name) << "\" is not valid UTF-8; not uploaded";
  return api::Errno(api::EInvalidArgs);
}

}  // namespace

zse::MkdirResult RFS::MkdirAll(const std::string& pid, const std::string& name) {
  if (err::Error be = refuseBadName("rfs.MkdirAll", name)) return {"", api::EInvalidArgs, be};
  auto [id, code, e] = FS->MkdirAll(pid + ":" + name);
  return {id, code, e};
}

zse::PutResult RFS::upload(const char* op, const std::string& uri, const std::string& alt, const std::string& base,
                           io::ReadSeeker& data, const zse::FileMeta& meta) {
  // If no channel is free, the allocator's code and error are returned and nothing is sent.
  auto [ch, code, e] = Chans->Alloc();
  if (e) {
    MLOG << op << " failed: " << e;
    return {{}, code, e};
  }
  // The channel goes back to the pool on every way out of this method, after the upload has
  // returned.
  struct Giveback {
    ios::Channels* pool;
    ios::Channel ch;
    ~Giveback() { pool->Free(ch); }
  } giveback{Chans, ch};
  std::string fid = ch.CreateFid();
  fs::UploadParams p;
  p.EditTime = meta.EditTime;
  p.Perm = meta.Perm;
  p.Alt = alt;
  p.Base = base;
  p.Params.Fsize = meta.Fsize;
  // Fast upload hashes the data in 4 MiB chunks with at most 64 keys. It runs on runner_, which
  // all uploads of this adapter share.
  p.Params.InitFastUpload(&runner_, kUploadKeysMax, kUploadChunkSize);
  auto [put, ucode, ue] = FS->ResumableUploadWith(ch, fid, uri, data, p);
  return {{put.Id, put.Hash, put.Alt}, ucode, ue};
}

zse::PutResult RFS::Mkfile(const std::string& pid, const std::string& name, const std::string& alt,
                           io::ReadSeeker& data, const zse::FileMeta& meta, const std::string&) {
  err::Error be = refuseBadName("rfs.Mkfile", name);
  // alt is checked only when name passed, so the first bad name's error is the one returned.
  if (!be) be = refuseBadName("rfs.Mkfile", alt);
  if (be) return {{}, api::EInvalidArgs, be};
  return upload("rfs.Mkfile", pid + ":" + name, alt, "", data, meta);
}

zse::PutResult RFS::Modfile(const std::string& id, const std::string& alt, const std::string& base,
                            io::ReadSeeker& data, const zse::FileMeta& meta, const std::string&) {
  if (err::Error be = refuseBadName("rfs.Modfile", alt)) return {{}, api::EInvalidArgs, be};
  // A new version addresses the existing file by "id:", while Mkfile sends an empty base.
  return upload("rfs.Modfile", id + ":", alt, base, data, meta);
}

zse::OpResult RFS::Move(const std::string& id, const std::string& pid, const std::string& name) {
  if (err::Error be = refuseBadName("rfs.Move", name)) return {api::EInvalidArgs, be};
  auto [code, e] = FS->Move(id + ":", pid + ":" + name);
  return {code, e};
}

zse::DeleteResult RFS::Delete(const std::vector<zse::DeleteItem>& items) {
  zse::DeleteResult r;
  // There is one result per item, in item order. A 0 stays in place for any item the batch does
  // not answer.
  r.Results.assign(items.size(), 0);
  fs::Batcher batch;
  std::vector<size_t> sent;  // the items the batch deletes, in its order
  for (size_t i = 0; i < items.size(); i++) {
    const zse::DeleteItem& it = items[i];
    // The service's delete takes no base version, so a file is looked at
    // first: one that another device changed since the last sync is not
    // deleted. It stays and counts as done, like a locally kept file: its
    // base row goes and the pull side brings the newer version down as a
    // new file. A change landing between this look and the batch is not seen.
    if (!it.Hash.empty()) {
      auto [entry, code, e] = FS->Stat(it.Id + ":");
      // An entry that is already gone is still put in the batch. Any other stat failure aborts the
      // whole call with no results.
      if (e && code != fs::ENoSuchEntry) {
        MLOG << "rfs.Delete: stat " << it.Id << " failed: " << code << " " << e;
        r.Results.clear();
        r.Code = code, r.Err = e;
        return r;
      }
      // Items with an empty Hash skip this check and are always deleted.
      if (!e && entry.Deleted == 0 && entry.Hash != it.Hash) {
        MLOG << "rfs.Delete: keeping " << it.Id << ", changed since the last sync";
        r.Results[i] = zse::kCodeDeleted;
        continue;
      }
    }
    batch.Delete(it.Id + ":");
    sent.push_back(i);
  }
  r.Code = 200;
  // When every item was kept, nothing is sent and 200 is returned.
  if (sent.empty()) return r;
  auto [code, e] = batch.Do(*FS);
  if (e) {
    r.Results.clear();
    r.Code = code, r.Err = e;
    return r;
  }
  const auto& rets = batch.Rets();
  // The batch answers map back through sent. For example, with item 1 kept, sent is {0,2}, so
  // rets[0] goes to Results[0] and rets[1] goes to Results[2].
  for (size_t k = 0; k < sent.size() && k < rets.size(); k++) r.Results[sent[k]] = rets[k].Code;
  r.Code = code;
  return r;
}

std::pair<std::string, err::Error> RFS::RootId() {
  auto [entry, code, e] = FS->Stat("/");
  if (e) return {"", e};
  // A successful stat that gives no id is treated as an unexpected response.
  if (entry.Id.empty()) return {"", api::Errno(api::EUnexceptedResponse)};
  return {entry.Id, nullptr};
}

}  // namespace se
