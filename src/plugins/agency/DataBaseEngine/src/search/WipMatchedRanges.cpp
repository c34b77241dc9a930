// WIP stand-in (see WipMatchedRanges.h): removed when the rule's own version is merged.
#include "WipMatchedRanges.h"

namespace KivEngine {
namespace SearchText {

std::vector<TextRange> matchedRanges(const std::vector<Term>& terms, const QString& content) {
    std::vector<TextRange> out;
    for (const Term& term : terms) {
        const int at = content.indexOf(term.text, 0, Qt::CaseInsensitive);
        if (at >= 0) out.push_back({at, static_cast<int>(term.text.size())});
    }
    return out;
}

}  // namespace SearchText
}  // namespace KivEngine
