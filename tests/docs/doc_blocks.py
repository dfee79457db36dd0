"""The code blocks of a Markdown guide: indented blocks (four spaces more than
the paragraph or list item they follow, after a blank line) and fenced ones
(between lines of three backticks), with the line each starts on and their
text without the common indentation."""
import re


def blocks(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    context = 0  # indentation of the last prose line
    i = 0
    while i < len(lines):
        line = lines[i]
        indent = len(line) - len(line.lstrip(" "))
        if line.lstrip().startswith("```"):
            start = i + 1
            i += 1
            body = []
            while i < len(lines) and not lines[i].lstrip().startswith("```"):
                body.append(lines[i])
                i += 1
            i += 1
            cut = min([len(l) - len(l.lstrip(" ")) for l in body if l.strip()] or [0])
            found.append((start + 1, "\n".join(l[cut:] for l in body)))
            continue
        blank_before = i == 0 or not lines[i - 1].strip()
        if line.strip() and blank_before and indent >= context + 4:
            start = i
            body = []
            while i < len(lines) and (not lines[i].strip() or
                                      len(lines[i]) - len(lines[i].lstrip(" ")) >= context + 4):
                body.append(lines[i])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            cut = min(len(l) - len(l.lstrip(" ")) for l in body if l.strip())
            found.append((start + 1, "\n".join(l[cut:] for l in body)))
            continue
        if line.strip():
            context = indent
            if re.match(r"^\s*([-*]|\d+\.)\s", line):
                context = indent + len(re.match(r"^\s*([-*]|\d+\.)\s+", line).group(0)) - indent
        i += 1
    return found


if __name__ == "__main__":
    import sys
    for path in sys.argv[1:]:
        for start, text in blocks(path):
            print(f"--- {path}:{start}")
            print(text)
