// Path expressions over element trees (selectTags): a small XPath-like
// language whose first step names the element it is evaluated on, so
// "message/s" on a message selects its s children. The expression is parsed
// into a token tree that lives for one call.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "xml/tag.h"

namespace xmpp {

namespace {

// Token kinds; the numbers order the operators (a higher kind binds more
// tightly) and the borders of a nested parse.
enum PathTokenKind {
    // Border of the outermost parse. It is lower than the kind of each operator, so no operator
    // ends that parse. The two closing kinds used as borders, 2 and 7, are below the operators for
    // the same reason.
    KindNone = 0,
    KindCloseParen = 2,
    KindInteger = 4,
    KindElement = 5,
    KindCloseBracket = 7,
    KindAttribute = 10,
    KindInLiteral = 11,
    KindLiteral = 12,
    KindSelf = 13,
    KindParent = 14,
    // From here to KindUnion the values are precedences. With = at 17 and | at 28, a=b|c parses as
    // a=(b|c), and a|b=c as (a|b)=c. Renumbering them changes how expressions group.
    KindEquals = 17,
    KindGreater = 19,
    KindLess = 20,
    KindPlus = 23,
    KindUnion = 28,
    KindDescendant = 30,
};

// A node of the parsed expression. Under a step hang its conditions, flagged isPredicate, and the
// step that follows it: a[@x]/b is a with the children x (a condition) and b. Under an operator
// hang its operands, and a position number holds the step it was written after.
struct Token {
    std::string text;
    int kind = KindElement;
    bool isOperator = false;
    bool isPredicate = false;
    bool isArgument = false;
    // Does not own. Null marks the top token of a parse level, which attachPredicate relies on.
    Token* parent = nullptr;
    // Tokens are held by pointer so that their addresses stay the same when the vector grows;
    // Level::current and `parent` point straight at them.
    std::vector<std::unique_ptr<Token>> children;

    // `child` must not be null, as its parent link is set before it is stored.
    void add(std::unique_ptr<Token> child) {
        child->parent = this;
        children.push_back(std::move(child));
    }
};

// The empty text does not count as a number. The test covers the whole text, so 12a remains a
// name.
bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A recursive parser with operator precedence. It keeps a reference to the expression, which must
// outlive it, and reads it once from front to back, so one parser serves one expression.
class PathParser {
public:
    explicit PathParser(const std::string& expression) : m_expr(expression) {}

    // Parses up to the end, a `]` (left in place) or a `)` (consumed, and
    // `closed` set), or an operator that binds no tighter than `border`.
    std::unique_ptr<Token> parse(int border, bool& closed) {
        // Each nested parse builds its own tree here, while the read position is shared: the
        // caller resumes where the nested call stopped.
        Level level;
        const std::size_t n = m_expr.size();
        while (m_pos < n) {
            const char c = m_expr[m_pos];
            // Tested before the switch so that brackets, slashes and operators between quotes are
            // taken as plain text.
            if (level.pendingKind == KindInLiteral) {
                if (c == '\'') {
                    if (m_pos >= 2 && m_expr[m_pos - 2] == '\\' && level.text.size() >= 2) {
                        level.text[level.text.size() - 2] = '\'';
                    } else {
                        level.pendingKind = KindLiteral;
                        endToken(level);
                        // For an empty literal endToken makes no token and leaves the kind as it
                        // was. Without this reset the next name would be read as a literal.
                        if (level.pendingKind == KindLiteral) level.pendingKind = KindElement;
                    }
                } else {
                    level.text += c;
                }
                ++m_pos;
                continue;
            }
            switch (c) {
                case '\'':
                    endToken(level);
                    level.pendingKind = KindInLiteral;
                    ++m_pos;
                    break;
                case '@':
                    level.pendingKind = KindAttribute;
                    ++m_pos;
                    break;
                case '.':
                    // A dot is a step of its own only where a step begins. Inside a name it is an
                    // ordinary character, so a.b is one name.
                    if (level.text.empty()) {
                        if (m_pos + 1 < n && m_expr[m_pos + 1] == '.') {
                            level.text = "..";
                            level.pendingKind = KindParent;
                            m_pos += 2;
                        } else {
                            level.text = ".";
                            level.pendingKind = KindSelf;
                            ++m_pos;
                        }
                    } else {
                        level.text += c;
                        ++m_pos;
                    }
                    break;
                case '/':
                    endToken(level);
                    if (m_pos + 1 < n && m_expr[m_pos + 1] == '/') {
                        // Applies to the next token, not to the one just ended: in a//b it is b
                        // that gets this kind.
                        level.pendingKind = KindDescendant;
                        m_pos += 2;
                    } else {
                        ++m_pos;
                    }
                    break;
                case '*':
                    endToken(level);
                    level.text = "*";
                    endToken(level);
                    ++m_pos;
                    break;
                case '[': {
                    endToken(level);
                    ++m_pos;
                    bool ignored = false;
                    std::unique_ptr<Token> predicate = parse(KindCloseBracket, ignored);
                    // The nested parse stops on the bracket without passing it. At the end of the
                    // expression a missing bracket is tolerated.
                    if (m_pos < n && m_expr[m_pos] == ']') ++m_pos;
                    attachPredicate(level, std::move(predicate));
                    break;
                }
                case '(': {
                    endToken(level);
                    ++m_pos;
                    bool ignored = false;
                    std::unique_ptr<Token> group = parse(KindCloseParen, ignored);
                    if (!group) break;
                    group->isArgument = true;
                    if (level.current) {
                        level.current->add(std::move(group));
                    } else if (!level.root) {
                        level.root = std::move(group);
                        level.current = level.root.get();
                    }
                    break;
                }
                case ']':
                    endToken(level);
                    return std::move(level.root);
                case ')':
                    endToken(level);
                    ++m_pos;
                    // In (a|b) the parenthesis is consumed by the parse of b, two calls below the
                    // one that opened the group. The flag lets the level holding a| end as well.
                    closed = true;
                    return std::move(level.root);
                case '+':
                case '<':
                case '=':
                case '>':
                case '|': {
                    endToken(level);
                    const int kind = operatorKind(c);
                    // The operator stays unread for the caller. In a|b=c the parse of b stops at =
                    // because 17 <= 28, and the outer level then takes a|b as the left operand.
                    // Equal kinds stop too, so a|b|c groups from the left.
                    if (kind <= border) return std::move(level.root);
                    ++m_pos;
                    bool innerClosed = false;
                    std::unique_ptr<Token> right = parse(kind, innerClosed);
                    auto op = std::make_unique<Token>();
                    op->text = std::string(1, c);
                    op->kind = kind;
                    op->isOperator = true;
                    // Either operand may be missing, as in =b, so an operator can have fewer than
                    // two children.
                    if (level.root) op->add(std::move(level.root));
                    if (right) op->add(std::move(right));
                    level.root = std::move(op);
                    level.current = level.root.get();
                    // A predicate holds one comparison; a `)` consumed by the
                    // right operand also closes this level's group.
                    if (border == KindCloseBracket) return std::move(level.root);
                    if (innerClosed) {
                        closed = true;
                        return std::move(level.root);
                    }
                    break;
                }
                default:
                    level.text += c;
                    ++m_pos;
                    break;
            }
        }
        endToken(level);
        return std::move(level.root);
    }

private:
    // The state of one parse call: the tree so far, the step that the next token or predicate
    // attaches to, and the kind and text of the token being read.
    struct Level {
        std::unique_ptr<Token> root;
        Token* current = nullptr;
        int pendingKind = KindElement;
        std::string text;
    };

    static int operatorKind(char c) {
        switch (c) {
            case '=':
                return KindEquals;
            case '>':
                return KindGreater;
            case '<':
                return KindLess;
            case '+':
                return KindPlus;
            default:
                return KindUnion;
        }
    }

    static void endToken(Level& level) {
        // Returns without touching pendingKind, because the kind set by // or @ must survive until
        // its name has been read.
        if (level.text.empty()) return;
        auto token = std::make_unique<Token>();
        // Digits win over the pending kind, so the quoted '12' also becomes an integer.
        // operandValue therefore accepts integers as well as literals.
        token->kind = allDigits(level.text) ? KindInteger : level.pendingKind;
        token->text = std::move(level.text);
        // A moved-from string has an unspecified value, and the next token must start from an
        // empty one.
        level.text.clear();
        Token* raw = token.get();
        if (!level.root)
            level.root = std::move(token);
        else
            level.current->add(std::move(token));
        // The newest token becomes the attachment point, so a/b/c grows into a chain: a holds b,
        // and b holds c.
        level.current = raw;
        level.pendingKind = KindElement;
    }

    // A positional predicate (a plain integer or a `+` node) wraps the
    // current step; any other becomes a condition of it.
    static void attachPredicate(Level& level, std::unique_ptr<Token> predicate) {
        // Empty brackets yield no predicate, and brackets before the first step have nothing to
        // apply to. Both are dropped.
        if (!predicate || !level.current) return;
        const bool positional = (predicate->kind == KindInteger && !predicate->isOperator) ||
                                (predicate->isOperator && predicate->kind == KindPlus);
        if (!positional) {
            // The flag makes evaluateStepBody test this child instead of following it as a next
            // step. `current` does not move, so a later step attaches beside the condition.
            predicate->isPredicate = true;
            level.current->add(std::move(predicate));
            return;
        }
        Token* step = level.current;
        Token* holder = step->parent;
        std::unique_ptr<Token> owned;
        // Without a holder the step is the top of this level, so the predicate takes over
        // level.root below. Otherwise it takes the step's slot among the holder's children.
        if (!holder) {
            owned = std::move(level.root);
        } else {
            for (auto& child : holder->children)
                if (child.get() == step) {
                    owned = std::move(child);
                    child = std::move(predicate);
                    child->parent = holder;
                    child->add(std::move(owned));
                    return;
                }
            return;
        }
        predicate->add(std::move(owned));
        predicate->parent = nullptr;
        level.root = std::move(predicate);
    }

    const std::string& m_expr;
    // Index of the next unread character, shared by all nested parse calls.
    std::size_t m_pos = 0;
};

void evaluate(const Token& token, Tag* element, TagList& out);
bool condition(const Token& token, Tag* element);

// The part of a step after its name matched: its conditions, then its
// continuations on each child element (or the element itself).
void evaluateStepBody(const Token& token, Tag* element, TagList& out) {
    // The first pass tests every condition before anything is selected, so a failing one leaves
    // `out` unchanged.
    bool hasContinuation = false;
    for (const auto& child : token.children) {
        if (child->isPredicate) {
            if (!condition(*child, element)) return;
        } else {
            hasContinuation = true;
        }
    }
    // The last step of a path selects the element it matched. Earlier steps only lead on to the
    // next.
    if (!hasContinuation) {
        out.push_back(element);
        return;
    }
    for (const auto& child : token.children) {
        if (child->isPredicate) continue;
        if (child->kind == KindParent && element->children().empty()) {
            // As `.` on the parent.
            if (Tag* parent = element->parent()) {
                if (child->children.empty())
                    out.push_back(parent);
                else
                    evaluate(*child->children.front(), parent, out);
            }
            continue;
        }
        // The next step does its own name test. For message/s, s is evaluated on each child of the
        // message and only those so named are added.
        for (Tag* grandChild : element->children()) evaluate(*child, grandChild, out);
    }
}

void evaluateStep(const Token& token, Tag* element, TagList& out) {
    // The star matches any name; otherwise names must be equal byte for byte. Prefix and namespace
    // play no part.
    if (token.text != "*" && token.text != element->name()) return;
    evaluateStepBody(token, element, out);
}

void evaluate(const Token& token, Tag* element, TagList& out) {
    switch (token.kind) {
        case KindElement:
            evaluateStep(token, element, out);
            break;
        case KindSelf:
            if (token.children.empty())
                out.push_back(element);
            else
                evaluate(*token.children.front(), element, out);
            break;
        // An element without a parent selects nothing. For ../b the parent stands in as the
        // matched step, so its children named b are selected.
        case KindParent: {
            Tag* parent = element->parent();
            if (!parent) break;
            if (token.children.empty())
                out.push_back(parent);
            else if (token.children.front()->text == "*")
                evaluate(*token.children.front(), parent, out);
            else
                evaluateStepBody(token, parent, out);  // a step named as the parent
            break;
        }
        case KindInteger: {
            // A number standing alone has no step whose results it could count.
            if (token.children.empty()) break;
            // Positions start at 1. A number too large for long is clamped by strtol to the
            // maximum, which then exceeds the size of `found` and selects nothing.
            const long n = std::strtol(token.text.c_str(), nullptr, 10);
            if (n < 1) break;
            // A separate list, so that results already in `out` are not counted.
            TagList found;
            evaluate(*token.children.front(), element, found);
            if (found.size() >= static_cast<std::size_t>(n)) out.push_back(found[n - 1]);
            break;
        }
        case KindUnion:
            // Results come in the order the alternatives are written, and an element matched by
            // two of them is added twice.
            for (const auto& child : token.children) evaluate(*child, element, out);
            break;
        case KindDescendant:
            // The element itself is tested too. In a//b this runs once for each child of a, so
            // leaving it out would miss children named b directly under a.
            evaluateStep(token, element, out);
            for (Tag* descendant : element->descendants()) evaluateStep(token, descendant, out);
            break;
        default:
            break;
    }
}

// Text an operand of `=` compares by; false when it has none.
bool operandValue(const Token& token, Tag* element, std::string& value) {
    switch (token.kind) {
        case KindInteger:
        case KindLiteral:
            value = token.text;
            return true;
        case KindAttribute:
            // A missing attribute gives the empty text. That equals no literal, since endToken
            // makes no token from empty text.
            value = element->findAttribute(token.text);
            return true;
        default:
            return false;
    }
}

bool condition(const Token& token, Tag* element) {
    switch (token.kind) {
        case KindElement:
        case KindUnion: {
            TagList found;
            evaluate(token, element, found);
            return !found.empty();
        }
        case KindAttribute:
            if (token.text == "*") return !element->attributes().empty();
            return element->hasAttribute(token.text);
        case KindEquals: {
            // An operand left out, or an empty literal, leaves fewer than two children, and the
            // comparison then fails.
            if (!token.isOperator || token.children.size() != 2) return false;
            const Token& left = *token.children[0];
            const Token& right = *token.children[1];
            // Both attributes must exist. Compared by value alone, two missing ones would be equal
            // as empty texts.
            if (left.kind == KindAttribute && right.kind == KindAttribute)
                return element->hasAttribute(left.text) && element->hasAttribute(right.text) &&
                       element->findAttribute(left.text) == element->findAttribute(right.text);
            std::string a;
            std::string b;
            return operandValue(left, element, a) && operandValue(right, element, b) && a == b;
        }
        default:
            return false;
    }
}

// A name step the tokenizer reads as a plain element name: a letter, then
// letters, digits or '_'.
bool isPlainName(const std::string& expression, std::size_t begin, std::size_t end) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A leading digit is refused because the tokenizer reads an all-digit step as a position.
    // Names with other characters, such as a hyphen, just take the general route through the
    // parser.
    if (begin >= end || !letter(expression[begin])) return false;
    for (std::size_t i = begin + 1; i < end; ++i) {
        const char c = expression[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

}  // namespace

TagList Tag::selectTags(const std::string& expression) const {
    TagList out;
    // "name/child" (how every stanza extension finds its elements) selects
    // the children so named when this element has the first name: answered
    // without building the token tree, which costs more than the walk.
    const std::size_t slash = expression.find('/');
    // Exactly one slash, with a plain name on both sides. Anything else, including a leading
    // slash, goes to the parser.
    if (slash != std::string::npos && expression.find('/', slash + 1) == std::string::npos &&
        isPlainName(expression, 0, slash) && isPlainName(expression, slash + 1, expression.size())) {
        // Must give what the token tree would: nothing when the first name differs, else the
        // matching children in document order.
        if (expression.compare(0, slash, m_name) != 0) return out;
        for (Tag* child : m_children)
            if (child->m_name.compare(0, std::string::npos, expression, slash + 1, std::string::npos) == 0)
                out.push_back(child);
        return out;
    }
    if (expression == "/" || expression == "//") return out;
    const Tag* context = this;
    // A single leading slash starts at the top of the tree, whichever element the call is made on.
    // With two slashes the search starts at this element and covers it and its descendants.
    if (!expression.empty() && expression[0] == '/' && (expression.size() < 2 || expression[1] != '/'))
        while (context->m_parent) context = context->m_parent;
    PathParser parser(expression);
    bool closed = false;
    std::unique_ptr<Token> root = parser.parse(KindNone, closed);
    // The root is null when the expression held no token, as for the empty text. The cast is
    // needed because results are non-const pointers; evaluation itself only reads the tree.
    if (root) evaluate(*root, const_cast<Tag*>(context), out);
    return out;
}

}  // namespace xmpp
