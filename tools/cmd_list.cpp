// `tsptp list`: the storages and the objects on them.
#include "tools/commands.h"
#include "tools/objects.h"

namespace tsptp {

// Fills the text and the JSON form in one pass over the storages, so both show the same objects in
// the same order. Nothing is printed before the pass is done.
int printStorages(App& app, Connection& connection) {
    const Options& o = app.options;
    std::vector<StorageListing> storages;
    // Null when --storage was not given; otherwise it points into app.options. A given ID of 0
    // still counts as a filter, since the optional holds a value.
    const uint32_t* only = o.storage ? &*o.storage : nullptr;
    {
        Failure failure;
        if (!readStorages(connection, only, &storages, &failure)) {
            // A read cut short by Ctrl-C also ends as a failure, so its error is replaced here
            // before it is reported.
            if (interrupted(app)) failure = {kExitInterrupted, "interrupted"};
            return report(failure);
        }
    }

    std::string text;
    Json list = Json::array();
    for (const StorageListing& s : storages) {
        Json objects = Json::array();
        std::vector<std::vector<std::string>> rows;
        for (const ObjectSummary& obj : s.objects) {
            // Missing values become "-" so that no table cell is empty.
            rows.push_back({hex(obj.handle, 8), obj.name.empty() ? "-" : obj.name,
                            obj.size ? std::to_string(*obj.size) : "-",
                            obj.date.empty() ? "-" : formatPtpDate(obj.date)});
            objects.push(Json::object()
                             .set("handle", obj.handle)
                             .set("name", obj.name)
                             .set("size", obj.size ? Json(*obj.size) : Json())
                             .set("date", obj.date.empty() ? Json() : Json(formatPtpDate(obj.date)))
                             .set("format", hex(obj.format)));
        }
        text += "storage " + hex(s.id, 8) + ": " + std::to_string(s.objects.size()) +
                (s.objects.size() == 1 ? " object\n" : " objects\n");
        if (!rows.empty()) {
            std::string table = formatTable({"HANDLE", "NAME", "SIZE", "DATE"}, rows);
            // Indents the table line by line, keeping each newline: "A\nB\n" becomes "  A\n  B\n".
            // Text after the last newline would be dropped.
            for (size_t start = 0, nl; (nl = table.find('\n', start)) != std::string::npos; start = nl + 1)
                text += "  " + table.substr(start, nl - start + 1);
        }
        list.push(Json::object().set("id", s.id).set("objects", objects));
    }
    // Replaces an empty text; the JSON keeps an empty array.
    if (storages.empty()) text = "the camera has no storage\n";
    printResult(Json::object().set("storages", list), text);
    return kExitOk;
}

int runList(App& app) {
    return withConnection(app, [&](Connection& connection) { return printStorages(app, connection); });
}

}  // namespace tsptp
