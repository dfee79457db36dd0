// Path expressions over element trees (selectTags).
#include "xmpp/tag.h"

namespace xmpp {

TagList Tag::selectTags(const std::string& expression) const {
    // Interim: element steps separated by '/', evaluated from this element.
    TagList current;
    std::vector<std::string> steps;
    std::string step;
    for (char c : expression) {
        if (c == '/') {
            if (!step.empty()) steps.push_back(step);
            step.clear();
        } else {
            step += c;
        }
    }
    if (!step.empty()) steps.push_back(step);
    // The first step has to name this element itself and later steps go down through the children.
    // On a `message`, "message/s" gives its `s` children while "s" gives an empty list. Empty
    // steps were dropped above, so "/message//s" selects the same elements as "message/s".
    if (steps.empty() || (steps[0] != "*" && steps[0] != m_name)) return current;
    current.push_back(const_cast<Tag*>(this));
    for (std::size_t i = 1; i < steps.size(); ++i) {
        TagList next;
        for (Tag* tag : current)
            for (Tag* child : tag->m_children)
                if (steps[i] == "*" || child->m_name == steps[i]) next.push_back(child);
        current.swap(next);
    }
    return current;
}

}  // namespace xmpp
