#pragma once
// The frame prototype table: which value type parses the fields of a frame with a
// given identifier. Built during static initialisation and only read afterwards, so
// any thread may call createValue without a lock.

#include "metadata/metadata.h"

#include <map>
#include <string>
#include <vector>

class frameValueFactory {
public:
    frameValueFactory();
    ~frameValueFactory();
    frameValueFactory(const frameValueFactory&) = delete;
    frameValueFactory& operator=(const frameValueFactory&) = delete;

    // A new value owned by the caller: the type of id's prototype (exact, case-sensitive
    // match), or plain text for an identifier the table does not hold. Throws the
    // std::runtime_error of a type that rejects the fields (TCON, TDRC, TDOR).
    metadata::metaValue_base* createValue(const std::string& id,
                                          const std::vector<uniString::utf8>& fields) const;

private:
    std::map<std::string, metadata::metaValue_base*> m_prototypes;
};

extern const frameValueFactory g_frameValueFactory;
