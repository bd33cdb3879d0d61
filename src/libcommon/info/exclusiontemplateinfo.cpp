/*
 * Moves exclusion templates between a Poco structure and a plain three-field Qt stream, and runs
 * two list passes over std::vector. normalizeTemplateList folds each template to form C and drops
 * repeats; expandTemplateNormalizations replaces each template with every spelling that
 * templateVariants computes.
 */
#include "exclusiontemplateinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

#include <unordered_set>

namespace ZYN {

namespace {

// One constant serves the write, the existence check and the read, so the three use one spelling.
const std::string defaultKey = "default";

// Mixed spellings grow as 2^n with the number of segments; beyond this many a template is expanded
// as a whole (as typed, form C, form D) so that a long template cannot exhaust memory.
constexpr size_t maxSegmentCombinations = 64;

// Multiplies the spelling counts of the segments and, once the product passes 64, returns the
// whole-template forms without looking at the remaining segments. Example: six segments with two
// spellings each give 64, still allowed, so the path is expanded segment by segment; a seventh
// such segment makes 128 and the template falls back to whole-text normalisation.
std::unordered_set<SyncName> templateVariants(const SyncName &templ) {
    size_t combinations = 1;
    for (const auto &segment : CommonUtility::splitStr(templ, std::string("/"))) {
        combinations *= CommonUtility::computeSyncNameNormalizations(segment).size();
        if (combinations > maxSegmentCombinations) return CommonUtility::computeSyncNameNormalizations(templ);
    }
    return CommonUtility::computePathNormalizations(SyncPath(templ));
}

} // namespace

ExclusionTemplateInfo::ExclusionTemplateInfo(const QString &templ, bool warning, bool def) :
    _templ(templ), _warning(warning), _def(def) {}

void ExclusionTemplateInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "template", _templ);
    CommonUtility::writeValueToStruct(dstruct, "warning", _warning);
    CommonUtility::writeValueToStruct(dstruct, defaultKey, _def);
}

void ExclusionTemplateInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "template", _templ);
    CommonUtility::readValueFromStruct(dstruct, "warning", _warning);
    if (dstruct.contains(defaultKey)) {
        CommonUtility::readValueFromStruct(dstruct, defaultKey, _def);
    } else {
        // Reset rather than left alone, so an object reused for another structure does not keep an
        // earlier default flag.
        _def = false;
    }
}

QDataStream &operator<<(QDataStream &out, const ExclusionTemplateInfo &info) {
    out << info._templ << info._warning << info._def;
    return out;
}

QDataStream &operator>>(QDataStream &in, ExclusionTemplateInfo &info) {
    in >> info._templ >> info._warning >> info._def;
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<ExclusionTemplateInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<ExclusionTemplateInfo> &list) {
    return InfoStream::readList(in, list);
}

void normalizeTemplateList(std::vector<ExclusionTemplateInfo> &templates) {
    std::unordered_set<SyncName> seen;
    size_t kept = 0;
    for (size_t index = 0; index < templates.size(); ++index) {
        ExclusionTemplateInfo &current = templates[index];
        const SyncName text = current.templ().toStdString();
        SyncName key;
        // When normalisation fails the template keeps its own text and that text becomes the key,
        // so it still takes part in duplicate checks.
        if (CommonUtility::normalizedSyncName(text, key, UnicodeNormalization::NFC)) {
            current.setTempl(QString::fromStdString(key));
        } else {
            key = text;
        }
        if (!seen.insert(key).second) continue;
        // Compacts in place: kept trails index, and a skipped duplicate's slot is later
        // overwritten or cut off by resize. Example: an NFD "é", an NFC "é" and "a" leave the
        // first "é" in form C with its own flags, then "a", and the vector is resized to 2.
        if (kept != index) templates[kept] = std::move(current);
        ++kept;
    }
    templates.resize(kept);
}

void expandTemplateNormalizations(std::vector<ExclusionTemplateInfo> &templates) {
    std::vector<ExclusionTemplateInfo> expanded;
    expanded.reserve(templates.size() * 2);
    for (const auto &info : templates) {
        const SyncName text = info.templ().toStdString();
        std::unordered_set<SyncName> variants = templateVariants(text);
        // A template with no computed variants is kept as typed, so expansion never drops one.
        if (variants.empty()) variants.insert(text);
        // Variants come from an unordered set, so their order inside one group is not fixed; each
        // copy keeps the source's warning and default flags.
        for (const auto &variant : variants) {
            expanded.emplace_back(QString::fromStdString(variant), info.warning(), info.def());
        }
    }
    templates = std::move(expanded);
}

} // namespace ZYN
