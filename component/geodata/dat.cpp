/*
 * Finds one list of domains or address ranges by its code in a protobuf-encoded geodata file and
 * decodes it. Wire splits bytes into fields, and the Decode functions apply it once per nested
 * message. FindList works on a whole file in memory and checks the other entries as well, while
 * ScanEntry reads through ScanFile and stops at the first matching code. The standard loader uses
 * the first way. The memory-conservative one uses the second and turns to the first when the scan
 * fails for a reason other than a missing code.
 */
#include "component/geodata/dat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/memory.h"
#include "constant/path.h"
#include "log/log.h"

namespace vornik::geodata {

// Load compares against this value to tell a missing code from a file that the scan could not
// follow.
const Error ErrCodeNotFound = Error::New("code not found");

namespace {

const Error ErrWireFormat = Error::New("proto: cannot parse invalid wire-format data");
const Error ErrInvalidFile = Error::New("invalid geodata file");
// Kept apart from ErrInvalidFile so that ScanEntry can recognise a broken length and tell it from
// a read failure.
const Error ErrVarint = Error::New("invalid geodata varint length");
const Error ErrShortRead = Error::New("failed to read expected length of bytes");
const Error ErrRead = Error::New("failed to read bytes");

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 must become
    // unsigned first.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// ---- wire format ------------------------------------------------------------

struct Field {
  // Next refreshes only the payload that belongs to the wire type; the other one keeps its value
  // from an earlier field. Check wire before reading varint or bytes.
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::uint64_t varint = 0;   // wire type 0
  std::string_view bytes;     // wire type 2
};

// A cursor over borrowed bytes. The views it gives out point into the input, which must outlive
// them. Lengths are compared with what remains before p_ moves, so it never passes end_.
class Wire {
 public:
  explicit Wire(std::string_view data)
      : p_(reinterpret_cast<const std::uint8_t*>(data.data())), end_(p_ + data.size()) {}

  bool Done() const { return p_ == end_; }

  // Each byte adds seven bits, lowest group first, and its top bit says whether more follow: 0xAC
  // 0x02 gives 44 + 2 * 128 = 300. On false, out may hold a partial value.
  bool Varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      std::uint8_t b = *p_++;
      // Nine bytes already supply 63 bits, so the tenth may add just one; anything larger would
      // overflow 64 bits.
      if (shift == 63 && b > 1) return false;
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  // A tag holds the field number above three bits of wire type: 0x0A is field 1 with type 2.
  // Number 0 and numbers beyond 29 bits are refused.
  Error Next(Field& f) {
    std::uint64_t tag;
    if (!Varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return ErrWireFormat;
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.wire = static_cast<std::uint32_t>(tag & 7);
    switch (f.wire) {
      case 0:
        if (!Varint(f.varint)) return ErrWireFormat;
        return {};
      // Fixed-width values are passed over and no payload is kept; the field is still reported, so
      // a known number with this type fails in WANT.
      case 1: return Skip(8);
      case 5: return Skip(4);
      case 2: {
        std::uint64_t n;
        // Compares with the bytes left instead of advancing first, so a huge length cannot push
        // the pointer past the end.
        if (!Varint(n) || n > static_cast<std::uint64_t>(end_ - p_)) return ErrWireFormat;
        f.bytes = std::string_view(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return {};
      }
      default: return ErrWireFormat;  // groups and reserved types
    }
  }

 private:
  Error Skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return ErrWireFormat;
    p_ += n;
    return {};
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A known field with the wrong wire type is as bad as a broken length.
#define WANT(wt) \
  if (f.wire != (wt)) return ErrWireFormat

// With a null key the bytes are only checked. Fields 2 and 3 must have the right type, but their
// values are dropped, so an attribute is reduced to its key.
Error DecodeAttribute(std::string_view bytes, std::string* key) {
  Wire w(bytes);
  Field f;
  while (!w.Done()) {
    if (auto err = w.Next(f)) return err;
    switch (f.number) {
      case 1: WANT(2); if (key) *key = f.bytes; break;
      case 2: case 3: WANT(0); break;
      default: break;
    }
  }
  return {};
}

Error DecodeDomain(std::string_view bytes, SiteDomain* out) {
  Wire w(bytes);
  Field f;
  while (!w.Done()) {
    if (auto err = w.Next(f)) return err;
    switch (f.number) {
      case 1:
        WANT(0);
        // Protobuf sends an enum as a varint of up to 64 bits; the low 32 bits are the value.
        if (out) out->type = static_cast<SiteDomain::Type>(static_cast<std::int32_t>(f.varint));
        break;
      case 2: WANT(2); if (out) out->value = f.bytes; break;
      case 3: {
        WANT(2);
        std::string key;
        // The null key is passed down in checking mode, which spares the string copy.
        if (auto err = DecodeAttribute(f.bytes, out ? &key : nullptr)) return err;
        if (out) out->attributes.push_back(std::move(key));
        break;
      }
      default: break;
    }
  }
  return {};
}

// out null: only checks the entry.
Error DecodeSite(std::string_view bytes, SiteList* out) {
  Wire w(bytes);
  Field f;
  while (!w.Done()) {
    if (auto err = w.Next(f)) return err;
    switch (f.number) {
      case 1: WANT(2); if (out) out->code = f.bytes; break;
      case 2: {
        WANT(2);
        if (!out) {
          if (auto err = DecodeDomain(f.bytes, nullptr)) return err;
          break;
        }
        out->domains.emplace_back();
        // Decodes in place to avoid a move. A failure leaves a half-filled element, but the
        // callers drop the whole list on an error.
        if (auto err = DecodeDomain(f.bytes, &out->domains.back())) return err;
        break;
      }
      default: break;
    }
  }
  return {};
}

// The address is kept as raw bytes, and neither its length nor the prefix is checked against a
// family here.
Error DecodeCidr(std::string_view bytes, Cidr* out) {
  Wire w(bytes);
  Field f;
  while (!w.Done()) {
    if (auto err = w.Next(f)) return err;
    switch (f.number) {
      case 1: WANT(2); if (out) out->ip = f.bytes; break;
      case 2: WANT(0); if (out) out->prefix = static_cast<std::uint32_t>(f.varint); break;
      default: break;
    }
  }
  return {};
}

// Same shape as DecodeSite: with out null, nested ranges are still parsed to find errors, but
// nothing is stored.
Error DecodeIP(std::string_view bytes, IPList* out) {
  Wire w(bytes);
  Field f;
  while (!w.Done()) {
    if (auto err = w.Next(f)) return err;
    switch (f.number) {
      case 1: WANT(2); if (out) out->code = f.bytes; break;
      case 2: {
        WANT(2);
        if (!out) {
          if (auto err = DecodeCidr(f.bytes, nullptr)) return err;
          break;
        }
        out->cidrs.emplace_back();
        if (auto err = DecodeCidr(f.bytes, &out->cidrs.back())) return err;
        break;
      }
      case 3: WANT(0); if (out) out->reverse_match = f.varint != 0; break;
      default: break;
    }
  }
  return {};
}
#undef WANT

// The code of one entry without decoding the rest.
Result<std::string_view> EntryCode(std::string_view entry) {
  // Reads to the end instead of stopping at the first code. A repeated code therefore resolves to
  // the last one, as it does in DecodeSite and DecodeIP. An entry without a code gives an empty
  // view.
  Wire w(entry);
  Field f;
  std::string_view code;
  while (!w.Done()) {
    if (auto err = w.Next(f)) return err;
    if (f.number == 1) {
      if (f.wire != 2) return ErrWireFormat;
      code = f.bytes;
    }
  }
  return code;
}

// The first entry whose code matches, ignoring case, is decoded into the result. The others, later
// duplicates included, are decoded with a null target, so a broken entry before or after the match
// fails the whole search.
template <class List, class Decode>
Result<List> FindList(std::string_view file, std::string_view code, Decode decode, const char* not_found) {
  Wire w(file);
  Field f;
  std::optional<List> found;
  while (!w.Done()) {
    if (auto err = w.Next(f)) return err;
    // Unknown top-level fields are skipped, but Next has already checked their framing.
    if (f.number != 1) continue;
    if (f.wire != 2) return ErrWireFormat;
    auto entry_code = EntryCode(f.bytes);
    if (!entry_code) return entry_code.error();
    if (!found && EqualFold(*entry_code, code)) {
      found.emplace();
      // An error here returns at once, so a partly decoded list never leaves the function.
      if (auto err = decode(f.bytes, &*found)) return err;
    } else if (auto err = decode(f.bytes, nullptr)) {
      return err;
    }
  }
  if (!found) return Errorf(not_found, code);
  return std::move(*found);
}

// ---- files --------------------------------------------------------------------

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(std::strerror(errno));
  std::string out;
  struct stat st {};
  // The size is just a hint for the reservation. The loop reads until read returns 0, so a file of
  // unknown or changing size still comes in whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      Error err = Error::New(std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Reads a file front to back through a 16 KiB buffer, seeking past what it
// skips.
class ScanFile {
 public:
  // Takes over fd and closes it in the destructor, so whoever passes it in must not close it
  // again.
  explicit ScanFile(int fd) : fd_(fd) {
    struct stat st {};
    // When the size is unknown, 0 makes Left count just the buffered bytes, and longer reads or
    // skips end in ErrShortRead.
    size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  ~ScanFile() { ::close(fd_); }

  // false at the end of the file; err set on a read failure.
  bool Byte(std::uint8_t& b, Error& err) {
    if (pos_ == len_ && !Fill(err)) return false;
    b = static_cast<std::uint8_t>(buf_[pos_++]);
    return true;
  }

  // Reads a varint, keeping its bytes.
  Error Varint(std::uint64_t& out, std::string& raw) {
    // Follows the same limits as Wire::Varint. The bytes are appended to raw, so ScanEntry can
    // reproduce the length exactly and count how many bytes it took.
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      std::uint8_t b;
      Error err;
      if (!Byte(b, err)) return err ? err : ErrVarint;
      raw.push_back(static_cast<char>(b));
      if (shift == 63 && b > 1) return ErrVarint;
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return {};
    }
    return ErrVarint;
  }

  Error Read(std::uint64_t n, std::string& out) {
    // Checked before reserve, so a damaged length cannot request more memory than the file could
    // fill.
    if (n > Left()) return ErrShortRead;
    out.reserve(out.size() + n);
    while (n > 0) {
      if (pos_ == len_) {
        Error err;
        // The file can still end early if it shrank after its size was taken.
        if (!Fill(err)) return err ? err : ErrShortRead;
      }
      std::size_t take = std::min<std::uint64_t>(n, len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
      n -= take;
    }
    return {};
  }

  Error Skip(std::uint64_t n) {
    // lseek accepts positions beyond the end without an error, so a truncated entry has to be
    // caught here.
    if (n > Left()) return ErrShortRead;
    std::size_t buffered = len_ - pos_;
    if (n <= buffered) {
      pos_ += n;
      return {};
    }
    // The descriptor already stands just past the buffer. With 100 bytes unread, skipping 5000
    // therefore seeks 4900.
    off_t ahead = static_cast<off_t>(n - buffered);
    if (::lseek(fd_, ahead, SEEK_CUR) < 0) return ErrRead;
    offset_ += static_cast<std::uint64_t>(ahead);
    // The buffered bytes belong to the old position; emptying the buffer makes the next read fetch
    // from the new one.
    pos_ = len_ = 0;
    return {};
  }

 private:
  // Bytes of the file not yet consumed.
  std::uint64_t Left() const { return size_ > offset_ ? size_ - offset_ + (len_ - pos_) : len_ - pos_; }

  bool Fill(Error& err) {
    for (;;) {
      // Overwrites the buffer, so call it only when all its bytes are consumed. offset_ follows
      // the descriptor's position.
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = ErrRead;
        return false;
      }
      pos_ = 0;
      // At the end of the file this becomes 0, which leaves the buffer empty, and a further call
      // reports the end again.
      len_ = static_cast<std::size_t>(n);
      offset_ += len_;
      return n > 0;
    }
  }

  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;  // of the file, just past the buffer
  char buf_[16384];
  std::size_t pos_ = 0, len_ = 0;
};

// ---- loaders --------------------------------------------------------------------

class StandardLoader final : public Loader {
 public:
  Result<SiteList> LoadSiteByPath(const std::string& path, std::string_view list) const override {
    auto file = ReadWholeFile(path);
    if (!file) return Errorf("failed to open file: %s, base error: %s", BaseName(path), file.error());
    return FindSiteList(*file, list);
  }
  Result<IPList> LoadIPByPath(const std::string& path, std::string_view code) const override {
    auto file = ReadWholeFile(path);
    if (!file) return Errorf("failed to open file: %s, base error: %s", BaseName(path), file.error());
    return FindIPList(*file, code);
  }
  Result<SiteList> LoadSiteByBytes(std::string_view bytes, std::string_view list) const override {
    return FindSiteList(bytes, list);
  }
  Result<IPList> LoadIPByBytes(std::string_view bytes, std::string_view code) const override {
    return FindIPList(bytes, code);
  }
};

// Holds just the wanted entry in memory when the scan succeeds. Both By-path methods go through
// Load and differ in their decoder, search function and messages.
class MemConservativeLoader final : public Loader {
 public:
  Result<SiteList> LoadSiteByPath(const std::string& path, std::string_view list) const override {
    auto out = Load<SiteList>(path, list, "list %s%s%s", "failed to decode geosite file: %s%s", DecodeSiteEntry,
                              FindSiteList);
    // Runs after Load has returned, when its file or entry buffer has been freed, and on failure
    // as well.
    ReleaseFreeMemory();
    return out;
  }
  Result<IPList> LoadIPByPath(const std::string& path, std::string_view code) const override {
    auto out = Load<IPList>(path, code, "country code %s%s%s", "failed to decode geoip file: %s%s", DecodeIPEntry,
                            FindIPList);
    ReleaseFreeMemory();
    return out;
  }
  Result<SiteList> LoadSiteByBytes(std::string_view, std::string_view) const override {
    return Error::New("memConservative do not support LoadSiteByBytes");
  }
  Result<IPList> LoadIPByBytes(std::string_view, std::string_view) const override {
    return Error::New("memConservative do not support LoadIPByBytes");
  }

 private:
  // Scans for the entry first and decodes it alone. If the scan fails other than by a missing
  // code, the file is read whole and searched with find. Errors from either way are wrapped with
  // the file's base name.
  template <class List, class DecodeEntry, class Find>
  static Result<List> Load(const std::string& path, std::string_view code, const char* not_found,
                           const char* fallback_warning, DecodeEntry decode_entry, Find find) {
    const std::string name = BaseName(path);
    auto wrap = [&](const Error& inner) {
      return Errorf("failed to decode geodata file: %s, base error: %s", name, inner.Message());
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return wrap(Errorf("failed to open file: %s, base error: %s", name, std::strerror(errno)));
    // ScanEntry owns fd from here and closes it on each path, so the fallback below opens the file
    // again by its path.
    auto entry = ScanEntry(fd, code);
    if (entry) {
      auto list = decode_entry(*entry);
      // A match that does not decode is final; the whole-file search would decode the same bytes.
      if (!list) return wrap(list.error());
      return list;
    }
    // The scan reached the end at an entry boundary, so a second pass over the whole file is
    // spared.
    if (entry.error().Is(ErrCodeNotFound)) return wrap(Errorf(not_found, code, " not found in ", name));
    log::Warnln(fallback_warning, name, ", fallback to the original ReadFile method");
    auto file = ReadWholeFile(path);
    if (!file) return wrap(Errorf("failed to open file: %s, base error: %s", name, file.error()));
    auto list = find(*file, code);
    if (!list) {
      // The whole-file search reports a miss by its text alone, so the messages in FindSiteList
      // and FindIPList must keep ending in "not found".
      if (list.error().Message().ends_with("not found")) return wrap(Errorf(not_found, code, " not found in ", name));
      return wrap(list.error());
    }
    return list;
  }

 public:
  static Result<std::string> ScanEntry(int fd, std::string_view code);
};

// Expects each entry as 0x0A, entry length, 0x0A, code length, code, rest. The code must be the
// entry's first field; any other layout gives ErrInvalidFile. The result is the entry's body
// without its outer tag and length, which is what DecodeSiteEntry and DecodeIPEntry take.
Result<std::string> MemConservativeLoader::ScanEntry(int fd, std::string_view code) {
  ScanFile f(fd);
  std::string raw, name;
  for (;;) {
    std::uint8_t b;
    Error err;
    // Ending here is between entries and means that no code matched; ending at any later byte is
    // an error.
    if (!f.Byte(b, err)) return err ? err : ErrCodeNotFound;
    if (b != 0x0A) return ErrInvalidFile;
    std::uint64_t entry_len;
    raw.clear();
    if (auto e = f.Varint(entry_len, raw)) return e;
    if (!f.Byte(b, err)) return err ? err : ErrShortRead;
    if (b != 0x0A) return ErrInvalidFile;
    std::uint64_t code_len;
    raw.clear();
    // A malformed code length counts as an unexpected layout, while a read failure is passed on
    // unchanged.
    if (auto e = f.Varint(code_len, raw)) return e.Is(ErrVarint) ? ErrInvalidFile : e;
    name.clear();
    if (auto e = f.Read(code_len, name)) return e;
    // Counts the entry's bytes used so far. For code "CN" that is 1 tag, 1 length byte and 2
    // letters, so an entry of 20 bytes has 16 left.
    const std::uint64_t head = 1 + raw.size() + code_len;
    // Without this test the unsigned subtraction below would wrap to a huge rest.
    if (head > entry_len) return ErrInvalidFile;
    const std::uint64_t rest = entry_len - head;
    if (EqualFold(name, code)) {
      std::string out;
      // The consumed tag, length and code are put back in front, so the decoder sees a complete
      // message.
      out.push_back(0x0A);
      out += raw;
      out += name;
      if (auto e = f.Read(rest, out)) return e;
      return out;
    }
    if (auto e = f.Skip(rest)) return e;
  }
}

}  // namespace

// Takes one entry's body, not a whole file; for a file use FindSiteList.
Result<SiteList> DecodeSiteEntry(std::string_view bytes) {
  SiteList out;
  if (auto err = DecodeSite(bytes, &out)) return err;
  return out;
}

Result<IPList> DecodeIPEntry(std::string_view bytes) {
  IPList out;
  if (auto err = DecodeIP(bytes, &out)) return err;
  return out;
}

Result<SiteList> FindSiteList(std::string_view file, std::string_view code) {
  return FindList<SiteList>(file, code, DecodeSite, "list %s not found");
}

Result<IPList> FindIPList(std::string_view file, std::string_view code) {
  return FindList<IPList>(file, code, DecodeIP, "country %s not found");
}

Result<std::string> ScanEntry(const std::string& path, std::string_view code) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("failed to open file: %s, base error: %s", BaseName(path), std::strerror(errno));
  // The descriptor is handed over here and is closed by the scan.
  return MemConservativeLoader::ScanEntry(fd, code);
}

Result<SiteList> Loader::LoadSite(std::string_view list) const { return LoadSiteByPath(path::GeoSite(), list); }
Result<IPList> Loader::LoadIP(std::string_view code) const { return LoadIPByPath(path::GeoIP(), code); }

// Names are matched exactly, including case. The loaders carry no state, so one static object of
// each serves all callers, who must not delete the pointer.
Result<const Loader*> GetGeoDataLoader(std::string_view name) {
  static const StandardLoader standard;
  static const MemConservativeLoader conservative;
  if (name == "standard") return static_cast<const Loader*>(&standard);
  if (name == "memconservative") return static_cast<const Loader*>(&conservative);
  return Errorf("unable to locate GeoData loader %s", name);
}

}  // namespace vornik::geodata
