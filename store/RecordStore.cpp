#include "store/RecordStore.h"

#include <algorithm>
#include <istream>
#include <set>
#include <ostream>

#include "platform/UserFolders.h"
#include "platform/Utf8.h"
#include "store/SqliteStore.h"
#ifdef QMB_WITH_POSTGRESQL
#include "store/PostgresStore.h"
#endif

namespace qmb::store {

std::string CheckFilter(const RecordFilter& f) {
    std::chrono::system_clock::time_point t;
    if (f.since && !ParseUtcTime(*f.since, t))
        return "since \"" + *f.since + "\" is not a UTC time like 2026-12-09 or 2026-12-09T07:40Z";
    if (f.until && !ParseUtcTime(*f.until, t))
        return "until \"" + *f.until + "\" is not a UTC time like 2026-12-09 or 2026-12-09T07:40Z";
    if (f.result && *f.result != "pass" && *f.result != "fail" && *f.result != "none")
        return "result \"" + *f.result + "\" is not pass, fail or none";
    if (f.limit && *f.limit < 0) return "limit is negative";
    if (f.serial && f.serial->empty()) return "serial is empty";
    return "";
}

double Counts::Yield() const {
    int64_t verdicts = passes + fails;
    return verdicts ? static_cast<double>(passes) / static_cast<double>(verdicts) : 0.0;
}

double Counts::FirstPassYield() const {
    return units ? static_cast<double>(firstPasses) / static_cast<double>(units) : 0.0;
}

Counts& Counts::operator+=(const Counts& o) {
    total += o.total;
    passes += o.passes;
    fails += o.fails;
    noVerdict += o.noVerdict;
    units += o.units;
    firstPasses += o.firstPasses;
    return *this;
}

int64_t RecordStore::InsertAll(const std::vector<Record>& records) {
    int64_t added = 0;
    for (const auto& r : records) added += Insert(r) ? 1 : 0;
    return added;
}

namespace {

[[noreturn]] void NoPools(const RecordStore& store) {
    throw StoreError(StoreError::Kind::kInvalid,
                     store.Describe() + " keeps no serial pools or releases");
}

}  // namespace

int64_t RecordStore::CreatePool(const std::string&, uint64_t, uint64_t, uint64_t, int64_t) {
    NoPools(*this);
}
int64_t RecordStore::ImportPool(const std::string&, const std::vector<std::string>&, int64_t) {
    NoPools(*this);
}
std::vector<PoolLevel> RecordStore::Pools() { NoPools(*this); }
PoolLevel RecordStore::ShowPool(const std::string&) { NoPools(*this); }
std::vector<LedgerEntry> RecordStore::Ledger(const std::string&) { NoPools(*this); }
std::vector<std::string> RecordStore::Reserve(const std::string&, const SerialHolder&, int64_t) {
    NoPools(*this);
}
int64_t RecordStore::ReturnSerials(const std::string&, const std::vector<std::string>&,
                                   const SerialHolder&) {
    NoPools(*this);
}
bool RecordStore::MarkSerialSent(const std::string&, const std::string&, const SerialHolder&) {
    NoPools(*this);
}
bool RecordStore::VoidSerial(const std::string&, const std::string&, const SerialHolder&) {
    NoPools(*this);
}
std::string RecordStore::SerialState(const std::string&, const std::string&) { NoPools(*this); }
SettleCounts RecordStore::SettleStale(const std::string&, const std::string&) { NoPools(*this); }
void RecordStore::ReleaseRecipe(const Release&) { NoPools(*this); }
bool RecordStore::RevokeRecipe(const std::string&, const std::string&) { NoPools(*this); }
std::vector<Release> RecordStore::Releases(const std::optional<std::string>&) { NoPools(*this); }
int64_t RecordStore::PassedBoards(const std::string&) { NoPools(*this); }

std::string CheckPoolRange(uint64_t first, uint64_t last, uint64_t step) {
    if (step == 0) return "step is 0 (it must be 1 or more)";
    if (last < first) return "last " + std::to_string(last) + " is below first " + std::to_string(first);
    if ((last - first) / step + 1 > static_cast<uint64_t>(kMaxPoolValues))
        return "the range holds more than " + std::to_string(kMaxPoolValues) +
               " values: make it in parts";
    return "";
}

std::string ParsePoolFile(const std::string& text, std::vector<std::string>& out) {
    std::vector<std::string> values;
    std::set<std::string> seen;
    size_t start = 0;
    for (int64_t number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!IsValidUtf8(line)) return where + "not valid UTF-8 text";
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const std::string why = CheckSerialValue(line);
        if (!why.empty()) return where + why;
        if (!seen.insert(line).second) return where + "value " + line + " is in the file twice";
        values.push_back(std::move(line));
    }
    if (values.empty()) return "the file holds no value";
    out = std::move(values);
    return "";
}

std::string CheckRelease(const Release& r) {
    if (r.identity.size() != 64) return "the identity is not 64 hex digits";
    for (char c : r.identity)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return "the identity is not 64 lower-case hex digits";
    if (r.product.empty()) return "the product is empty";
    for (const std::string* text : {&r.product, &r.by})
        if (!IsValidUtf8(*text) ||
            std::any_of(text->begin(), text->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            return "the product or the releaser is not one line of UTF-8 text";
    if (r.quota && *r.quota < 1) return "the quota is not 1 or more";
    return "";
}

std::string DefaultStoreUrl() {
    const std::string folder = platform::DataFolder();
    return folder.empty() ? "" : "sqlite:" + platform::InFolder(folder, "records.sqlite");
}

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& url) {
    if (url == "none") return nullptr;
    if (StartsWith(url, "sqlite:")) return std::make_unique<SqliteStore>(url.substr(7));
    if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://")) {
#ifdef QMB_WITH_POSTGRESQL
        return std::make_unique<PostgresStore>(url);
#else
        throw StoreError(StoreError::Kind::kInvalid,
                         RedactUrl(url) + ": this build has no PostgreSQL support");
#endif
    }
    throw StoreError(StoreError::Kind::kInvalid,
                     "unknown database URL \"" + RedactUrl(url) +
                         "\" (use sqlite:PATH, postgresql://... or none)");
}

std::string RedactUrl(const std::string& url) {
    std::string out = url;
    // postgresql://user:secret@host/...
    size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        size_t start = scheme + 3;
        size_t at = out.find('@', start);
        size_t slash = out.find('/', start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // ...?password=secret&... or "password=secret" in key/value form
    for (size_t at = out.find("password="); at != std::string::npos;
         at = out.find("password=", at + 1)) {
        size_t start = at + 9;
        size_t end = out.find_first_of("& ", start);
        if (end == std::string::npos) end = out.size();
        out.replace(start, end - start, "***");
    }
    return out;
}

int64_t ExportJsonLines(RecordStore& store, const RecordFilter& filter, std::ostream& out) {
    std::vector<Record> records = store.List(filter);
    int64_t written = 0;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        out << ToJson(*it).dump() << '\n';
        ++written;
    }
    out.flush();
    if (!out) throw StoreError(StoreError::Kind::kFailed, "export: the output could not be written");
    return written;
}

std::string ParseRecordLine(const std::string& line, Record& out) {
    if (!IsValidUtf8(line)) return "not valid UTF-8 text";
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded()) return "not JSON";
    Record r;
    try {
        r = FromJson(object);
    } catch (const StoreError& e) {
        return e.what();
    }
    std::string why = CheckRecord(r);
    if (why.empty()) out = std::move(r);
    return why;
}

ImportCounts ImportJsonLines(RecordStore& store, std::istream& in, const std::string& name) {
    std::vector<Record> records;
    std::string line;
    for (int64_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Record r;
        const std::string why = ParseRecordLine(line, r);
        if (!why.empty())
            throw StoreError(StoreError::Kind::kInvalid,
                             (name.empty() ? "line " : name + ":") + std::to_string(number) +
                                 ": " + why + " (nothing imported)");
        records.push_back(std::move(r));
    }
    if (in.bad()) throw StoreError(StoreError::Kind::kFailed, "import: the input could not be read");
    ImportCounts counts;
    counts.read = static_cast<int64_t>(records.size());
    counts.inserted = store.InsertAll(records);
    counts.alreadyPresent = counts.read - counts.inserted;
    return counts;
}

}  // namespace qmb::store
