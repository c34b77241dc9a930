// WIP: stands in for SearchText.h's matchedRanges until the rule's own version is merged.
#pragma once

#include <QString>
#include <vector>

#include "SearchText.h"

namespace KivEngine {
namespace SearchText {

struct TextRange {
    int start;
    int length;
};
std::vector<TextRange> matchedRanges(const std::vector<Term>& terms, const QString& content);

}  // namespace SearchText
}  // namespace KivEngine
