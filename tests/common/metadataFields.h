#pragma once
// The field list of a metadata value of the types the tag mappings store, joined by "|", so
// that tests compare whole values as short texts.

#include <string>
#include <vector>

#include "metadata/metadata.h"

namespace metadatatest {

inline std::string joinedFields(const metadata::metaValue_base* value)
{
    std::vector<uniString::utf8> fields;
    if (auto* v = dynamic_cast<const plainTextValue*>(value)) fields = v->fieldList();
    if (auto* v = dynamic_cast<const userTextValue*>(value)) fields = v->fieldList();
    if (auto* v = dynamic_cast<const metadata::metaValue<ID3V2::part_t>*>(value)) fields = v->fieldList();
    if (auto* v = dynamic_cast<const metadata::metaValue<ID3V2::popularimeter_t>*>(value)) fields = v->fieldList();
    if (auto* v = dynamic_cast<const metadata::metaValue<ID3V2::picture_t>*>(value)) fields = v->fieldList();
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "|" : "") + fields[i].toStdString();
    return line;
}

}  // namespace metadatatest
