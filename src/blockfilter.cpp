#include <blockfilter.h>

#include <map>

namespace {

const std::map<BlockFilterType, std::string> g_block_filter_type_names = {
    {BlockFilterType::Basic, "basic"},
};

}  // namespace

const std::string& NameOfBlockFilterType(BlockFilterType type) {
    static const std::string unnamed;
    const auto it = g_block_filter_type_names.find(type);
    return it == g_block_filter_type_names.end() ? unnamed : it->second;
}

bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& type) {
    for (const auto& [t, n] : g_block_filter_type_names) {
        if (n == name) {
            type = t;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& AllBlockFilterTypes() {
    static const std::set<BlockFilterType> types = [] {
        std::set<BlockFilterType> all;
        for (const auto& [t, n] : g_block_filter_type_names) all.insert(t);
        return all;
    }();
    return types;
}

const std::string& ListBlockFilterTypes() {
    static const std::string list = [] {
        std::string text;
        for (const auto& [t, n] : g_block_filter_type_names) {
            if (!text.empty()) text += ", ";
            text += n;
        }
        return text;
    }();
    return list;
}
