/*
 * Turns a rule's geo-site or geo-IP code into a shared matcher, and an address into country codes
 * or an AS record, with the state kept in one process-wide State object. An Init call gets the
 * database file in place and checked under that database's own mutex, so a second caller waits and
 * then finds the work done. Matchers come from keyed caches, and geo-site matchers have a second
 * cache of decoded domain lists beneath them. MaxMind readers sit in two atomic slots:
 * initialisation or an instance call fills them, a reload empties them, and lookups use whatever
 * is there without opening a file.
 */
#include "component/geodata/geodata.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "component/geodata/internal.h"
#include "component/geodata/matcher.h"
#include "constant/path.h"
#include "log/log.h"

namespace vornik::geodata {

namespace fs = std::filesystem;
using internal::Db;

namespace {

// Keyed single-flight cache: concurrent requests for one key share one load;
// successes stay until Clear, failures are not kept. A load that was running
// across a Clear serves its waiters but is not kept either, since it may have
// read the file the Clear was for.
template <class V>
class SingleFlight {
 public:
  // The load runs in the calling thread with mu_ released, so it may take a long time or use
  // another SingleFlight, as LoadGeoSiteMatcher does. Asking the same cache for the same key from
  // inside load would wait on itself forever. shared tells the caller whether it joined an
  // existing slot or ran the load.
  template <class F>
  Result<V> Do(const std::string& key, F load, bool* shared = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) {
      // The copied future keeps the result reachable after the lock is released, even if Clear
      // drops the slot meanwhile.
      auto f = it->second.future;
      lock.unlock();
      if (shared) *shared = true;
      return f.get();
    }
    std::promise<Result<V>> promise;
    const std::uint64_t id = ++next_id_;
    // The slot goes in under the same lock as the failed find, so two callers cannot both start a
    // load for one key.
    map_.emplace(key, Slot{id, promise.get_future().share()});
    lock.unlock();
    if (shared) *shared = false;
    Result<V> out = Error::New("load failed");
    // A std::exception becomes an ordinary error, so the slot is still removed below and the
    // waiters receive the message.
    try {
      out = load();
    } catch (const std::exception& e) {
      out = Error::New(e.what());
    }
    lock.lock();
    // The id tells this load's slot from a later one under the same key. If load 3 is running when
    // Clear empties the map and a new caller starts load 4, then load 3 finds id 4 here and leaves
    // that slot alone.
    if (auto it = map_.find(key); it != map_.end() && it->second.id == id && (!out || id <= cleared_at_))
      map_.erase(it);
    lock.unlock();
    // Published after the erase: a waiter that wakes to a failure and calls Do again finds no slot
    // and starts a fresh load instead of getting the old error back.
    promise.set_value(out);
    return out;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    map_.clear();
    // Ids are handed out in rising order, so this marks every load begun so far as older than the
    // clear.
    cleared_at_ = next_id_;
  }

 private:
  struct Slot {
    std::uint64_t id;
    std::shared_future<Result<V>> future;
  };
  std::mutex mu_;
  std::map<std::string, Slot> map_;
  std::uint64_t next_id_ = 0;
  std::uint64_t cleared_at_ = 0;
};

using SitePtr = std::shared_ptr<const GeoSiteMatcher>;
using IPPtr = std::shared_ptr<const GeoIPMatcher>;
using DomainsPtr = std::shared_ptr<const std::vector<SiteDomain>>;
using ReaderPtr = std::shared_ptr<const MMDBReader>;

struct State {
  // Guards settings. geodata_mode is a separate atomic copy of one field, so GeodataMode can read
  // it without this lock.
  std::mutex settings_mu;
  Settings settings;
  std::atomic<bool> geodata_mode{false};

  std::atomic<bool> geoip_in_use{false}, geosite_in_use{false}, asn_in_use{false};
  // Held for a whole Init call, download included; they guard the verified flags and geoip_state
  // below.
  std::mutex geosite_mu, geoip_mu, asn_mu;
  bool geosite_verified = false;
  int geoip_state = 0;  // 0 not verified, 1 GeoIP.dat, 2 the country database
  bool asn_verified = false;

  // Keyed by list name alone, while site_matchers is keyed by list plus attributes, so "cn" and
  // "cn@ads" share one decoded list.
  SingleFlight<DomainsPtr> site_domains;
  SingleFlight<SitePtr> site_matchers;
  SingleFlight<IPPtr> ip_matchers;

  // Swapped whole while lookups run: a lookup holds the reader it loaded.
  std::atomic<ReaderPtr> ip_reader, asn_reader;
  std::mutex ip_open_mu, asn_open_mu;
};

State& S() {
  // Never destroyed, so threads still running while the process exits do not touch a dead object.
  static State* s = new State();
  return *s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char holding a non-ASCII byte can
  // have; hence the cast to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

bool Exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw. A directory or an unreadable path counts as not there,
  // just like a missing file.
  return fs::is_regular_file(path, ec);
}

Error Remove(const std::string& path) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so that case counts as success.
  fs::remove(path, ec);
  return ec ? Error::New(ec.message()) : Error();
}

// A .dat database: present (downloaded when missing) and checked once.
Error InitDat(Db db, std::string_view name, bool& verified) {
  const std::string path = internal::PathOf(db);
  // At most two downloads happen per call: one because the file is missing, and one more if the
  // file then fails Verify.
  if (!Exists(path)) {
    log::Infoln("Can't find %s, start download", name);
    if (auto got = internal::DownloadVerified(db); !got) return Errorf("can't download %s: %s", name, got.error());
    log::Infoln("Download %s finish", name);
    verified = false;
  }
  if (!verified) {
    // Verify takes none of the Init mutexes, so it can run while the caller holds one.
    if (auto err = Verify(name)) {
      log::Warnln("%s invalid, remove and download: %s", name, err);
      if (auto rm = Remove(path)) return Errorf("can't remove invalid %s: %s", name, rm);
      if (auto got = internal::DownloadVerified(db); !got) return Errorf("can't download %s: %s", name, got.error());
    }
    // Reached after a good check or a successful replacement; the early returns above leave the
    // flag false, so the next call checks again.
    verified = true;
  }
  return {};
}

// A MaxMind database: present, opened and installed for lookups.
Error InitMMDB(Db db, bool verified, const char* missing, const char* download_failed, const char* finished,
               const char* invalid, const char* remove_failed, const char* redownload_failed) {
  const std::string path = internal::PathOf(db);
  // Stays null when the file exists and the caller says it is verified; then nothing is opened and
  // the installed reader is left in place.
  ReaderPtr reader;
  if (!Exists(path)) {
    log::Infoln("%s", missing);
    auto got = internal::DownloadVerified(db);
    if (!got) return Errorf(download_failed, got.error());
    if (finished) log::Infoln("%s", finished);
    // For these databases the download hands back an open reader, so the file need not be opened a
    // second time.
    reader = std::move(got).value();
    verified = false;
  }
  if (!verified && !reader) {
    auto opened = MMDBReader::Open(path);
    if (!opened) {
      log::Warnln("%s", invalid);
      if (auto rm = Remove(path)) return Errorf(remove_failed, rm);
      auto got = internal::DownloadVerified(db);
      if (!got) return Errorf(redownload_failed, got.error());
      // The replacement reader takes the place of the failed result, so both outcomes meet at the
      // move below.
      opened = std::move(got).value();
    }
    reader = std::move(opened).value();
  }
  if (reader) {
    log::Infoln(db == Db::ASN ? "Load ASN file: %s" : "Load MMDB file: %s", path);
    internal::InstallReader(db, std::move(reader));
  }
  return {};
}

Result<ReaderPtr> Instance(Db db, std::atomic<ReaderPtr>& slot, std::mutex& once) {
  // The usual path, without the mutex. The second check under the lock catches a reader stored
  // while this thread waited, so the file is not opened twice.
  if (auto r = slot.load()) return r;
  std::lock_guard lock(once);
  if (auto r = slot.load()) return r;
  const std::string path = internal::PathOf(db);
  log::Infoln(db == Db::ASN ? "Load ASN file: %s" : "Load MMDB file: %s", path);
  auto opened = MMDBReader::Open(path);
  if (!opened) {
    log::Errorln(db == Db::ASN ? "Can't load ASN: %s" : "Can't load MMDB: %s", opened.error());
    // The slot stays null on failure, which is what makes the next call try again.
    return opened.error();
  }
  slot.store(*opened);
  return opened;
}

// A stateless adapter from the rules' interface to the free functions. The geodata:: prefix
// matters: without it each name would resolve to the member itself and recurse without end.
class GeoSource final : public GeoDataSource {
 public:
  bool GeodataMode() const override { return S().geodata_mode.load(std::memory_order_relaxed); }
  Error InitGeoIP() override { return geodata::InitGeoIP(); }
  Error InitGeoSite() override { return geodata::InitGeoSite(); }
  Error InitASN() override { return geodata::InitASN(); }
  Result<IPPtr> LoadGeoIPMatcher(std::string_view code) override { return geodata::LoadGeoIPMatcher(code); }
  Result<SitePtr> LoadGeoSiteMatcher(std::string_view code) override { return geodata::LoadGeoSiteMatcher(code); }
  std::vector<std::string> LookupCode(const IpAddr& ip) override { return geodata::LookupCode(ip); }
  ASNRecord LookupASN(const IpAddr& ip) override { return geodata::LookupASN(ip); }
};

}  // namespace

namespace internal {

std::string PathOf(Db db) {
  switch (db) {
    case Db::MMDB: return path::MMDB();
    case Db::ASN: return path::ASN();
    case Db::GeoIP: return path::GeoIP();
    case Db::GeoSite: return path::GeoSite();
  }
  return {};
}

std::string UrlOf(Db db) {
  // The string is copied out under the lock, since SetSettings may replace the settings at any
  // moment.
  std::lock_guard lock(S().settings_mu);
  const Settings& s = S().settings;
  switch (db) {
    case Db::MMDB: return s.mmdb_url;
    case Db::ASN: return s.asn_url;
    case Db::GeoIP: return s.geoip_url;
    case Db::GeoSite: return s.geosite_url;
  }
  return {};
}

// Any value other than ASN goes to the country slot, so pass only MMDB or ASN. The old reader
// lives on until the last lookup holding it ends.
void InstallReader(Db db, std::shared_ptr<const MMDBReader> reader) {
  (db == Db::ASN ? S().asn_reader : S().ip_reader).store(std::move(reader));
}

}  // namespace internal

void SetSettings(Settings settings) {
  if (settings.loader == "memc") settings.loader = "memconservative";
  // Unknown matcher names become "succinct", whereas an unknown loader name is kept and fails
  // later in GetGeoDataLoader. Matchers already cached keep the old choice until a clear.
  settings.matcher = settings.matcher == "mph" || settings.matcher == "hybrid" ? "mph" : "succinct";
  std::lock_guard lock(S().settings_mu);
  S().geodata_mode.store(settings.geodata_mode);
  S().settings = std::move(settings);
}

Settings CurrentSettings() {
  std::lock_guard lock(S().settings_mu);
  return S().settings;
}

std::shared_ptr<GeoDataSource> Source() {
  static auto* source = new std::shared_ptr<GeoDataSource>(std::make_shared<GeoSource>());
  return *source;
}

void Install() {
  // Initialisation of a function-local static runs once even with concurrent callers, so later
  // calls do not set the source again.
  static const bool installed = [] {
    SetGeoDataSource(Source());
    return true;
  }();
  (void)installed;
}

Error InitGeoSite() {
  auto& s = S();
  std::lock_guard lock(s.geosite_mu);
  // Set before the work, so the database counts as in use even when this initialisation fails.
  s.geosite_in_use = true;
  return InitDat(Db::GeoSite, "GeoSite.dat", s.geosite_verified);
}

Error InitGeoIP() {
  auto& s = S();
  std::lock_guard lock(s.geoip_mu);
  s.geoip_in_use = true;
  if (s.geodata_mode.load()) {
    // One field covers both modes, so changing mode forces a new check: with state 2 and geo-data
    // mode switched on, verified is false, GeoIP.dat is checked, and the state becomes 1.
    bool verified = s.geoip_state == 1;
    if (auto err = InitDat(Db::GeoIP, "GeoIP.dat", verified)) {
      s.geoip_state = 0;
      return err;
    }
    s.geoip_state = 1;
    return {};
  }
  // The reader must also still be present: after ReloadIP the slot is null, so the file is opened
  // again although the state is 2.
  if (auto err = InitMMDB(Db::MMDB, s.geoip_state == 2 && s.ip_reader.load(), "Can't find MMDB, start download",
                          "can't download MMDB: %s", nullptr, "MMDB invalid, remove and download",
                          "can't remove invalid MMDB: %s", "can't download MMDB: %s")) {
    s.geoip_state = 0;
    return err;
  }
  s.geoip_state = 2;
  return {};
}

Error InitASN() {
  auto& s = S();
  std::lock_guard lock(s.asn_mu);
  s.asn_in_use = true;
  if (auto err = InitMMDB(Db::ASN, s.asn_verified && s.asn_reader.load(), "Can't find ASN.mmdb, start download",
                          "can't download ASN.mmdb: %s", "Download ASN.mmdb finish", "ASN invalid, remove and download",
                          "can't remove invalid ASN: %s", "can't download ASN: %s")) {
    s.asn_verified = false;
    return err;
  }
  s.asn_verified = true;
  return {};
}

Result<std::shared_ptr<const GeoSiteMatcher>> LoadGeoSiteMatcher(std::string_view code) {
  if (code.empty() || code == "!") return Error::New("country code could not be empty");
  const bool negate = code.front() == '!';
  // Negation is stripped before the key is built and applied to the result at the end, so "cn" and
  // "!cn" share one cached matcher.
  if (negate) code.remove_prefix(1);
  const std::string lower = Lower(code);
  std::vector<std::string> attrs;
  std::string list;
  {
    std::string_view rest = lower;
    std::size_t at = rest.find('@');
    list = std::string(Trim(rest.substr(0, at)));
    // For "cn@ads@!cn" the list is "cn"; the first pass leaves "ads@!cn" and takes "ads", the
    // second leaves "!cn" and takes it, and with no further '@' the loop stops. Blank attributes
    // are dropped.
    while (at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
      at = rest.find('@');
      std::string attr = Lower(Trim(rest.substr(0, at)));
      if (!attr.empty()) attrs.push_back(std::move(attr));
    }
  }
  if (list.empty()) return Errorf("empty listname in rule: %s", lower);
  // The example above gives the key "cn@ads,!cn". Attribute order is part of the key, so the same
  // attributes in another order are cached separately.
  std::string key = list;
  for (std::size_t i = 0; i < attrs.size(); ++i) key += (i == 0 ? "@" : ",") + attrs[i];

  auto matcher = S().site_matchers.Do(key, [&]() -> Result<SitePtr> {
    log::Infoln("Load GeoSite rule: %s", key);
    // One snapshot serves both the loader and the matcher choice, so a concurrent SetSettings
    // cannot mix old and new values in one load.
    const Settings settings = CurrentSettings();
    auto domains = S().site_domains.Do(list, [&]() -> Result<DomainsPtr> {
      auto loader = GetGeoDataLoader(settings.loader);
      if (!loader) return loader.error();
      auto loaded = (*loader)->LoadSite(list);
      if (!loaded) return loaded.error();
      return std::make_shared<const std::vector<SiteDomain>>(std::move(loaded->domains));
    });
    if (!domains) return domains.error();
    // Points at the shared list, or at kept once filtered, so an unfiltered rule copies no
    // domains. domains keeps the shared list alive until the matcher is built.
    const std::vector<SiteDomain>* use = domains->get();
    std::vector<SiteDomain> kept;
    if (!attrs.empty()) {
      for (const auto& d : **domains) {
        bool all = true;
        for (std::string_view a : attrs) {
          // "!cn": the domains without that attribute.
          const bool without = a.size() > 1 && a.front() == '!';
          if (without) a.remove_prefix(1);
          bool has = false;
          for (const auto& k : d.attributes) has = has || EqualFold(k, a);
          // Every attribute must hold. For a domain tagged "ads", "@ads" gives has true and
          // without false, so it stays; "@!ads" gives true and true, so it goes.
          all = all && has != without;
        }
        if (all) kept.push_back(d);
      }
      // An empty outcome is only a warning; the matcher is still built, from no domains.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", lower);
      use = &kept;
    } else if (lower.find('@') != std::string::npos) {
      // Reached for input such as "cn@": the filter is ignored and the whole list is used.
      log::Warnln("empty attribute list: %s", lower);
    }
    return settings.matcher == "mph" ? NewMphMatcher(*use) : NewSuccinctMatcher(*use);
  });
  if (!matcher) return matcher.error();
  return negate ? NegateSite(*matcher) : *matcher;
}

Result<std::shared_ptr<const GeoIPMatcher>> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Error::New("country code could not be empty");
  const bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  const std::string key = Lower(code);
  bool shared = false;
  auto matcher = S().ip_matchers.Do(
      key,
      [&]() -> Result<IPPtr> {
        log::Infoln("Load GeoIP rule: %s", key);
        auto loader = GetGeoDataLoader(CurrentSettings().loader);
        if (!loader) return loader.error();
        auto list = (*loader)->LoadIP(key);
        if (!list) return list.error();
        return NewIPMatcher(list->cidrs);
      },
      &shared);
  if (!matcher) {
    // Only the caller that ran the load logs the failure; those that waited on it just return the
    // error.
    if (!shared) log::Warnln("Load GeoIP rule: %s", code);
    return matcher.error();
  }
  return negate ? NegateIP(*matcher) : *matcher;
}

void ClearGeoSiteCache() {
  // Both levels must go: with the domain lists left in place, a rebuilt matcher would use the data
  // decoded from the old file.
  S().site_matchers.Clear();
  S().site_domains.Clear();
}

void ClearGeoIPCache() { S().ip_matchers.Clear(); }

Error Verify(std::string_view name) {
  if (name == "GeoSite.dat") {
    // Success leaves the matcher cached under "cn", ready for the first rule that names it.
    auto m = LoadGeoSiteMatcher("CN");
    return m ? Error() : m.error();
  }
  if (name == "GeoIP.dat") {
    auto m = LoadGeoIPMatcher("CN");
    return m ? Error() : m.error();
  }
  return Error::New("not support name");
}

Result<std::shared_ptr<const MMDBReader>> IPInstance() { return Instance(Db::MMDB, S().ip_reader, S().ip_open_mu); }
Result<std::shared_ptr<const MMDBReader>> ASNInstance() {
  return Instance(Db::ASN, S().asn_reader, S().asn_open_mu);
}

std::vector<std::string> LookupCode(const IpAddr& ip) {
  auto r = S().ip_reader.load();
  return r ? r->LookupCode(ip) : std::vector<std::string>{};
}

ASNRecord LookupASN(const IpAddr& ip) {
  auto r = S().asn_reader.load();
  return r ? r->LookupASN(ip) : ASNRecord{};
}

// Empties the slot only; lookups in progress keep their reader. The null also makes the next
// InitGeoIP outside geo-data mode open the file again.
void ReloadIP() { S().ip_reader.store(nullptr); }
void ReloadASN() { S().asn_reader.store(nullptr); }

namespace internal {
// In-use flags for the updater.
bool InUse(Db db) {
  switch (db) {
    case Db::MMDB:
    // InitGeoIP serves both files and sets one flag, so the flag alone does not tell which of the
    // two is in use.
    case Db::GeoIP: return S().geoip_in_use.load();
    case Db::ASN: return S().asn_in_use.load();
    case Db::GeoSite: return S().geosite_in_use.load();
  }
  return false;
}

void ResetState() {
  auto& s = S();
  // Taking all three waits for running initialisations to finish. The Init functions lock just one
  // of these each, so this order cannot deadlock with them. Settings are left as they are.
  for (auto* m : {&s.geosite_mu, &s.geoip_mu, &s.asn_mu}) m->lock();
  s.geoip_in_use = s.geosite_in_use = s.asn_in_use = false;
  s.geosite_verified = s.asn_verified = false;
  s.geoip_state = 0;
  for (auto* m : {&s.geosite_mu, &s.geoip_mu, &s.asn_mu}) m->unlock();
  ClearGeoSiteCache();
  ClearGeoIPCache();
  ReloadIP();
  ReloadASN();
}
}  // namespace internal

}  // namespace vornik::geodata
