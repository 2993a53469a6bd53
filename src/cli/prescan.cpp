/*
 * Checks and rewrites the words after a command's name before CLI11 sees them. One pass over the
 * words sends each to the option or the positional handling, which either appends normalised words
 * to a shared output list or returns a Refusal that ends the scan. Options come out under their
 * long names, with values attached or in the following word, and a trailing list is put behind
 * "--". Misspelled names get a suggestion through similar_name, which parse.cpp uses for
 * subcommands too.
 */
#include "cli/prescan.h"

#include <algorithm>
#include <set>

namespace rook::cli {

namespace {

// Levenshtein distance with a single row: after round i, row[j] is the cost of turning the first i
// letters of `a` into the first j letters of `b`. Two swapped neighbours cost 2, as in "stauts"
// and "status".
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Keeps the previous round's value before it is overwritten; it is the diagonal
            // neighbour of the next column.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

bool is_option_like(std::string_view word) {
    return word.size() > 1 && word[0] == '-';
}

Refusal unexpected(std::string_view word, std::string tip = {}) {
    return {ErrorKind::UnknownArgument, "unexpected argument '" + std::string(word) + "' found",
            std::move(tip)};
}

// State for one scan of one command line. It keeps references to the declaration and the words, so
// both must outlive it, and run() moves the output away, so an instance serves a single run.
class Scanner {
  public:
    Scanner(const CommandDecl& command, const std::vector<std::string>& words)
        : command_(command), words_(words) {
        std::size_t rank = 0;
        for (const auto& a : command.args) {
            if (!a.positional) continue;
            // The rank counts positionals only. With one plain positional followed by a list, the
            // list gets rank 1 and the declared count is 2.
            if (a.kind == ArgKind::TrailingList) trailing_rank_ = rank;
            ++rank;
        }
        declared_positionals_ = rank;
    }

    Result<std::vector<std::string>, Refusal> run() {
        for (i_ = 0; i_ < words_.size(); ++i_) {
            const std::string& w = words_[i_];
            std::optional<Refusal> refused;
            if (w == "--") {
                // Every word after it is a positional value: the first one
                // beyond those declared is the word refused, not the "--".
                if (auto extra = first_extra_positional(i_ + 1)) {
                    return err_of(unexpected(*extra));
                }
                // The copy starts at the "--" itself, so the parser also sees it and reads the
                // rest as values.
                copy_rest();
                break;
            }
            if (w.size() > 2 && w.starts_with("--")) {
                refused = long_option(w);
            } else if (is_option_like(w)) {
                // Takes in any dash word that is not a long option, including "-5", so a negative
                // number cannot stand as a bare positional before "--" or the list.
                refused = short_option(w);
            } else if (trailing_rank_ && positionals_ == *trailing_rank_) {
                // From the first list word on, every word belongs to the list.
                out_.push_back("--");
                copy_rest();
                break;
            } else {
                // The count is not checked against the declared number here; a surplus word is
                // passed on, and CLI11 reports it as an extra.
                ++positionals_;
                out_.push_back(w);
            }
            if (refused) return err_of(std::move(*refused));
        }
        return std::move(out_);
    }

  private:
    // The first of the words from `from` on that has no positional argument
    // left to take it (none when the command ends in a list).
    std::optional<std::string> first_extra_positional(std::size_t from) const {
        if (trailing_rank_) return std::nullopt;
        std::size_t rank = positionals_;
        for (std::size_t j = from; j < words_.size(); ++j) {
            // With two positionals declared and one already seen, `-- a b` gives a rank 1, which
            // fits, and b rank 2, which is returned.
            if (rank++ >= declared_positionals_) return words_[j];
        }
        return std::nullopt;
    }

    void copy_rest() {
        out_.insert(out_.end(), words_.begin() + static_cast<long>(i_), words_.end());
    }

    std::optional<Refusal> long_option(const std::string& w) {
        // Splits at the first "=" only, so "--k=a=b" has the value "a=b". "--k=" has an empty
        // value, which is different from having none.
        const auto eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const std::optional<std::string> value =
            eq == std::string::npos ? std::nullopt : std::optional<std::string>(w.substr(eq + 1));
        // Help is passed on for CLI11 to raise as a help request. It skips the repeat check, but
        // "--help=x" is refused.
        if (name == "help") return plain_flag(w, value);
        const ArgDecl* decl = command_.find_long(name);
        if (decl == nullptr) {
            std::vector<std::string> names;
            for (const auto& a : command_.args)
                if (!a.positional) names.push_back(a.long_name());
            // Both sides carry the leading dashes, which count towards the length that sets
            // similar_name's limit.
            auto near = similar_name("--" + name, names);
            return unexpected("--" + name,
                              near ? "a similar argument exists: '" + *near + "'" : "");
        }
        return option_value(*decl, decl->long_name(), value);
    }

    std::optional<Refusal> short_option(const std::string& w) {
        const char letter = w[1];
        if (w == "-h") return plain_flag(w, std::nullopt);
        const ArgDecl* decl = command_.find_short(letter);
        if (decl == nullptr)
            return unexpected(w, "to pass '" + w + "' as a value, use '-- " + w + "'");
        std::string rest = w.substr(2);
        std::optional<std::string> value;
        // "-n5" and "-n=5" both give "5". Short flags cannot be bundled: in "-ab" the b is a value
        // for a, which is refused if a takes none.
        if (!rest.empty()) value = rest.starts_with("=") ? rest.substr(1) : rest;
        return option_value(*decl, std::string("-") + letter, value);
    }

    std::optional<Refusal> plain_flag(const std::string& w,
                                      const std::optional<std::string>& value) {
        if (value) return unexpected_value(w.substr(0, w.find('=')), *value);
        out_.push_back(w);
        return std::nullopt;
    }

    static Refusal unexpected_value(const std::string& option, const std::string& value) {
        return {
            ErrorKind::WrongNumberOfValues,
            "unexpected value '" + value + "' for '" + option + "' found; no more were expected",
            {}};
    }

    // Emits the option and its value as two words; a flag takes none.
    std::optional<Refusal> option_value(const ArgDecl& decl, const std::string& spelled,
                                        const std::optional<std::string>& value) {
        // Keyed by the argument's id, so the short and the long spelling count as the same
        // argument. This runs before the value is looked at, so a repeated option is reported as
        // such even if its value is missing.
        if (!used_.insert(decl.id).second)
            return Refusal{ErrorKind::ArgumentUsedTwice,
                           "the argument '" + decl.long_name() + "' cannot be used multiple times",
                           {}};
        if (!decl.takes_value()) {
            if (value) return unexpected_value(spelled, *value);
            out_.push_back(decl.long_name());
            return std::nullopt;
        }
        if (value) {
            // A value that begins with "-" goes on in one word, so that the
            // parser takes it as the value and not as an option; an empty
            // one in its own word, which the parser reads as a value.
            if (value->empty()) {
                out_.push_back(decl.long_name());
                out_.push_back(*value);
            } else {
                out_.push_back(decl.long_name() + "=" + *value);
            }
            return std::nullopt;
        }
        // The next word is the value unless it looks like an option: a
        // forgotten value must not swallow the option after it. Such a value
        // is written "--name=value"; a lone "-" is a value.
        if (i_ + 1 < words_.size() && !is_option_like(words_[i_ + 1])) {
            out_.push_back(decl.long_name());
            // Advances the index shared with run(), so the value is not scanned again as a word of
            // its own.
            out_.push_back(words_[++i_]);
            return std::nullopt;
        }
        std::string tip;
        // The tip needs a following word to quote; when the option ends the line there is none,
        // and the tip stays empty.
        if (i_ + 1 < words_.size())
            tip = "to pass '" + words_[i_ + 1] + "' as a value, use '" + decl.long_name() + "=" +
                  words_[i_ + 1] + "'";
        return Refusal{ErrorKind::WrongNumberOfValues,
                       "a value is required for '" + decl.long_name() + " <" + decl.value_name() +
                           ">' but none was supplied",
                       std::move(tip)};
    }

    const CommandDecl& command_;
    const std::vector<std::string>& words_;
    std::vector<std::string> out_;
    std::set<std::string_view> used_;
    std::optional<std::size_t> trailing_rank_;
    std::size_t declared_positionals_ = 0;
    std::size_t positionals_ = 0;
    std::size_t i_ = 0;
};

}  // namespace

Result<std::vector<std::string>, Refusal> prescan_arguments(const CommandDecl& command,
                                                            const std::vector<std::string>& words) {
    return Scanner(command, words).run();
}

std::optional<std::string> similar_name(std::string_view word,
                                        const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const auto& c : candidates) {
        const std::size_t d = edit_distance(word, c);
        // One edit is allowed for short names, and a third of the shorter length beyond that.
        // "stauts" has limit 2 and finds "status"; "sned" has limit 1 and misses "send" at
        // distance 2.
        const std::size_t limit = std::max<std::size_t>(1, std::min(word.size(), c.size()) / 3);
        // The strict comparison keeps the earliest candidate on a tie, so the order of the list
        // decides.
        if (d <= limit && (!best || d < best_distance)) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace rook::cli
