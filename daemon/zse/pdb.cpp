#include "daemon/zse/pdb.h"

#include "daemon/base/log/log.h"

namespace zse {

namespace {

constexpr const char* kCreate[] = {
    "CREATE TABLE IF NOT EXISTS pdb(\n\ti TEXT PRIMARY KEY,\n\tp TEXT,\n\tn TEXT,\n\th TEXT,\n"
    "\tf INTEGER,\n\te INTEGER,\n\tv INTEGER,\n\tt INTEGER,\n\td INTEGER,\n\tr INTEGER,\n"
    "\ts INTEGER,\n\tw INTEGER)\n",
    "CREATE INDEX IF NOT EXISTS index1 ON pdb (r ASC)",
    "CREATE INDEX IF NOT EXISTS index2 ON pdb (w DESC)",
    "CREATE INDEX IF NOT EXISTS index3 ON pdb (s)",
    // Pick's order within the pending rows: one seek, not a sort of the queue.
    "CREATE INDEX IF NOT EXISTS index4 ON pdb (s, r ASC, w DESC)",
    // Rows given up for want of their parent, kept until it is made.
    "CREATE TABLE IF NOT EXISTS pdrop(\n\ti TEXT PRIMARY KEY,\n\tp TEXT,\n\tn TEXT,\n\th TEXT,\n"
    "\tf INTEGER,\n\te INTEGER,\n\tv INTEGER,\n\tt INTEGER,\n\td INTEGER,\n\tr INTEGER,\n"
    "\ts INTEGER,\n\tw INTEGER)\n",
    "CREATE INDEX IF NOT EXISTS pdrop1 ON pdrop (p)",
};

constexpr int32_t kSqliteConstraint = 19;

err::Error ScanRow(sqlite::Stmt& st, PullEntry& e) {
  return st.NextRow(&e.Id, &e.Pid, &e.Name, &e.Ver, &e.Type, &e.Deleted, &e.Hash, &e.Fsize,
                    &e.EditTime, &e.NRetry);
}

}  // namespace

int64_t Weight(PullEntry& e) {
  int64_t b = e.Ver >> 3;
  if (e.Deleted != 0) {
    e.Fsize = 0;
    return (int64_t{1} << 62) - b;
  }
  if (e.Type == kTypeFolder) {
    e.Fsize = 0;
    return (int64_t{1} << 61) - b;
  }
  return b;
}

std::pair<PullDB, err::Error> OpenPullDB(std::shared_ptr<Database> db, Metric* m) {
  PullDB q(db);
  for (const char* sql : kCreate) {
    if (err::Error e = db->Exec(sql)) return {q, e};
  }
  if (m == nullptr) return {q, nullptr};
  MLOG << "StatFiles ...";
  auto [files, fsize, e] = q.StatFiles();
  if (e) {
    MLOG << "PullDB.Metric failed: " << e;
    return {q, e};
  }
  int64_t other = 0;
  auto [rows, ce] = q.Count();
  if (ce) {
    MLOG << "PullDB.Metric failed: " << ce;
  } else {
    other = rows - files;
  }
  m->SetQueued(fsize, static_cast<int32_t>(files), static_cast<int32_t>(other));
  MLOG << "PullDB.Metric: " << fsize << "/" << files << " " << other;
  return {q, nullptr};
}

std::pair<bool, err::Error> PullDB::DirtyPut(PullEntry& e, Metric* m, bool picked) {
  int64_t w = Weight(e);
  err::Error ie = db_->Exec("INSERT INTO pdb VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", e.Id,
                            e.Pid, e.Name, e.Hash, e.Fsize, e.EditTime, e.Ver, e.Type, e.Deleted,
                            e.NRetry, int32_t{0}, w);
  if (!ie) {
    if (m != nullptr) {
      if (e.Type == kTypeFile) {
        m->AddFile(e.Fsize);
      } else {
        m->AddOther();
      }
    }
    return {false, nullptr};
  }
  // Only a key clash means the entry is queued already; any other failure
  // is the caller's to roll back.
  if (ie.CodeIn(sqlite::kErrnoDomain) != kSqliteConstraint) return {false, ie};

  int64_t old = 0;
  if (e.Type == kTypeFile) {
    auto [f, fe] = getFsize(e);
    if (!fe) old = f;
  }
  if (!picked) {
    // A row parked for want of its parent is pending again: the newer change
    // may put the entry where its parent is, or take it away from a name
    // another entry waits for.
    auto [n, ue] = db_->ExecChanges(
        "UPDATE pdb SET p=?, n=?, h=?, f=?, e=?, v=?, t=?, d=?, w=?, s=(CASE s WHEN 3 THEN 0 ELSE s END) "
        "WHERE i==? AND s!=1",
        e.Pid, e.Name, e.Hash, e.Fsize, e.EditTime, e.Ver, e.Type, e.Deleted, w, e.Id);
    if (ue) return {false, ue};
    if (n > 0) {
      if (m != nullptr) m->AddFsize(e.Fsize - old);
      return {false, nullptr};
    }
  }
  auto [n2, ue2] = db_->ExecChanges(
      "UPDATE pdb SET p=?, n=?, h=?, f=?, e=?, v=?, t=?, d=?, w=?, s=2 WHERE i==?", e.Pid, e.Name,
      e.Hash, e.Fsize, e.EditTime, e.Ver, e.Type, e.Deleted, w, e.Id);
  if (ue2) return {false, ue2};
  if (n2 == 0) return {false, err::New("pdb: queued row " + e.Id + " vanished during put")};
  if (m != nullptr) m->AddFsize(e.Fsize - old);
  return {true, nullptr};
}

err::Error PullDB::Pick(PullEntry& e, const std::function<bool(const PullEntry&)>& due) {
  err::Error x = Next(e, due);
  if (x) return x;
  if ((x = db_->Exec("UPDATE pdb SET s=1 WHERE i==?", e.Id))) MLOG << "Pick entry failed: " << x;
  return x;
}

err::Error PullDB::Next(PullEntry& e, const std::function<bool(const PullEntry&)>& due) {
  // Rows that wait have been retried, so they come after the fresh ones in
  // this order: the walk stops at the first due row.
  return db_->With(
      "SELECT i, p, n, v, t, d, h, f, e, r FROM pdb WHERE s==0 ORDER BY r ASC, w DESC",
      [&](sqlite::Stmt& st) {
        if (err::Error x = st.Query()) return x;
        for (;;) {
          PullEntry row;
          if (err::Error x = ScanRow(st, row)) return x;
          if (!due || due(row)) {
            e = std::move(row);
            return err::Error();
          }
        }
      });
}

std::pair<int, err::Error> PullDB::Finish(const PullEntry& e, int32_t code) {
  if (code == kResultFailed) {
    MLOG << "PullDB.Finish: unexcepted - " << e.Id << " " << e.Pid << " " << e.Name;
  }
  int32_t state = 0;
  if (code == kResultDone) {
    auto [n, x] = db_->ExecChanges("DELETE FROM pdb WHERE i==? AND s!=2", e.Id);
    if (x) return {0, x};
    if (n > 0) return {1, nullptr};
  } else if (code == kResultNatural) {
    state = 3;
  }
  // A row changed while its task ran (2) is pending again, whatever the end.
  return {0, db_->Exec("UPDATE pdb SET s=(CASE s WHEN 2 THEN 0 ELSE ? END), r=? WHERE i==?", state,
                       e.NRetry + 1, e.Id)};
}

std::pair<std::vector<PullEntry>, err::Error> PullDB::getEntries() {
  std::vector<PullEntry> out;
  db_->With("SELECT i, p, n, v, t, d, h, f, e, r FROM pdb", [&](sqlite::Stmt& st) {
    if (err::Error x = st.Query()) return x;
    for (;;) {
      PullEntry e;
      if (ScanRow(st, e)) return err::Error();
      out.push_back(std::move(e));
    }
  });
  return {std::move(out), nullptr};
}

std::pair<int64_t, err::Error> PullDB::getFsize(const PullEntry& e) {
  int64_t f = 0;
  err::Error x = db_->With("SELECT f FROM pdb WHERE i==?", [&](sqlite::Stmt& st) {
    if (err::Error x = st.Query(e.Id)) return x;
    return st.NextRow(&f);
  });
  return {x ? 0 : f, x};
}

std::tuple<int64_t, int64_t, err::Error> PullDB::StatFiles() {
  int64_t count = 0, total = 0;
  err::Error x = db_->With("SELECT f FROM pdb WHERE t==1", [&](sqlite::Stmt& st) {
    if (err::Error x = st.Query()) return x;
    for (int64_t f = 0; !st.NextRow(&f);) {
      count++;
      total += f;
    }
    return err::Error();
  });
  return {count, total, x};
}

std::pair<int64_t, err::Error> PullDB::Count() { return db_->Count("SELECT COUNT(*) FROM pdb"); }
std::pair<int64_t, err::Error> PullDB::ProcessingCount() {
  return db_->Count("SELECT COUNT(*) FROM pdb WHERE s==1 OR s==2");
}
std::pair<int64_t, err::Error> PullDB::PendingCount() {
  return db_->Count("SELECT COUNT(*) FROM pdb WHERE s==0");
}
std::pair<int64_t, err::Error> PullDB::NaturalErrorCount() {
  return db_->Count("SELECT COUNT(*) FROM pdb WHERE s==3");
}
std::pair<int64_t, err::Error> PullDB::NonNaturalErrorCount() {
  return db_->Count("SELECT COUNT(*) FROM pdb WHERE s!=3");
}

std::pair<bool, err::Error> PullDB::Has(const std::string& id) {
  int64_t n = 0;
  err::Error x = db_->With("SELECT COUNT(*) FROM pdb WHERE i==?", [&](sqlite::Stmt& st) {
    if (err::Error x = st.Query(id)) return x;
    return st.NextRow(&n);
  });
  return {!x && n > 0, x};
}

std::pair<bool, err::Error> PullDB::LiveParent(const std::string& id, std::string& pid, std::string* name) {
  bool found = false;
  std::string n;
  err::Error x = db_->With("SELECT p, n FROM pdb WHERE i==? AND d==0", [&](sqlite::Stmt& st) {
    if (err::Error x = st.Query(id)) return x;
    err::Error r = st.NextRow(&pid, &n);
    if (!r && name) *name = n;
    if (r == sqlite::Done()) return err::Error();
    if (!r) found = true;
    return r;
  });
  return {found, x};
}

int PullDB::ResetNaturalErrors() {
  auto [n, e] = db_->ExecChanges("UPDATE pdb SET s=0 WHERE s==3");
  return e ? 0 : n;
}

int PullDB::SkipNaturalErrors(std::vector<PullEntry>* dropped) {
  if (dropped) {
    db_->With("SELECT i, p, n, v, t, d, h, f, e, r FROM pdb WHERE s==3", [&](sqlite::Stmt& st) {
      if (err::Error x = st.Query()) return x;
      for (;;) {
        PullEntry e;
        if (ScanRow(st, e)) return err::Error();
        dropped->push_back(std::move(e));
      }
    });
  }
  // Kept aside first: a row in both tables is taken back only once.
  if (err::Error ke = db_->Exec("INSERT OR REPLACE INTO pdrop SELECT * FROM pdb WHERE s==3")) {
    MLOG << "pdb: parked rows not kept aside: " << ke;
  }
  auto [n, e] = db_->ExecChanges("DELETE FROM pdb WHERE s==3");
  if (e && dropped) dropped->clear();
  return e ? 0 : n;
}

std::pair<int64_t, err::Error> PullDB::DroppedCount() { return db_->Count("SELECT COUNT(*) FROM pdrop"); }

err::Error PullDB::KeepDropped(std::vector<PullEntry> rows) {
  for (PullEntry& e : rows) {
    int64_t w = Weight(e);
    // A row queued for the entry is a change listed since its last sync:
    // it runs (or is parked and kept aside then), and a row kept aside now
    // would later bring back what that change replaced.
    if (err::Error x = db_->Exec("INSERT OR IGNORE INTO pdrop SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
                                 "WHERE NOT EXISTS (SELECT 1 FROM pdb WHERE i==?)",
                                 e.Id, e.Pid, e.Name, e.Hash, e.Fsize, e.EditTime, e.Ver, e.Type, e.Deleted,
                                 int32_t{0}, int32_t{3}, w, e.Id)) {
      return x;
    }
  }
  return nullptr;
}

err::Error PullDB::ForgetDropped(const std::string& id) {
  return db_->Exec("DELETE FROM pdrop WHERE i==?", id);
}

std::pair<int, err::Error> PullDB::RestoreDropped(const std::string& pid) {
  // A row queued for the entry meanwhile is newer than the one kept aside.
  auto [n, e] = db_->ExecChanges(
      "INSERT OR IGNORE INTO pdb SELECT i, p, n, h, f, e, v, t, d, 0, 0, w FROM pdrop WHERE p==?", pid);
  if (e) return {0, e};
  if (err::Error de = db_->Exec("DELETE FROM pdrop WHERE p==?", pid)) return {n, de};
  return {n, nullptr};
}

err::Error PullDB::ClearProcessingFlags() {
  return db_->Exec("UPDATE pdb SET s=0 WHERE s==1 OR s==2");
}

}  // namespace zse
