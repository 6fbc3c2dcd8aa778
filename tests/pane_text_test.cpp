// The log pane's model without a widget: the user's edits, their undo and
// redo, the tool's appends and drops, the changes it tells (once each, with
// the text as stored), the drag-move as one step, and the search; and a
// seeded random edit script checked against a plain string.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ui/pane/pane_text.h"

// Failures show the text, not its bytes.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

QString u16(const char16_t* text) { return QString::fromStdU16String(text); }

// A place, where a macro's arguments cannot hold braces.
Place P(qint64 line, qsizetype column) { return {line, column}; }

// A listener's copy of the text, changed only as the model's changes tell,
// as a screen reader's is; and the changes heard.
struct Mirror {
  explicit Mirror(PaneText& text) : text(text.text()) {
    text.set_want_text([] { return true; });
    text.on_change([this](const PaneText::Change& change) {
      EXPECT_EQ(this->text.mid(change.position, change.removed.size()), change.removed);
      this->text.replace(change.position, change.removed.size(), change.inserted);
      kinds += change.kind == PaneText::Change::Kind::append ? 'A' : change.kind == PaneText::Change::Kind::drop ? 'D' : 'E';
    });
  }
  QString text;
  std::string kinds;
};

}  // namespace

// Text pasted with other line ends than the store keeps comes back out whole
// on undo, and no more: the undo history and the listeners have the text as
// stored. The tool's lines after the paste stay.
TEST(PaneText, UndoTakesBackExactlyWhatAPasteBrought) {
  QString many;
  for (int i = 0; i < 2000; ++i) many += QStringLiteral("p%1\r\n").arg(i);
  QString many_stored = many;
  many_stored.replace("\r\n", "\n");
  struct Case {
    const char* what;
    QString pasted;
    QString stored;
  };
  const std::vector<Case> cases = {
      {"CR LF", "x\r\ny", "x\ny"},
      {"a lone CR", "x\ry", "x\ny"},
      {"CR CR LF", "x\r\r\ny", "x\n\ny"},
      {"line and paragraph separators", u16(u"x\u2028y\u2029z"), "x\ny\nz"},
      {"2,000 lines ending CR LF", many, many_stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PaneText text;
    Mirror mirror(text);
    text.append(u"abcdef\nlog");
    text.set_selection(P(0, 3), P(0, 3));
    text.replace_selection(c.pasted);
    EXPECT_EQ(text.text(), "abc" + c.stored + "def\nlog");
    text.append(u" more\nlater\n");
    text.undo();
    EXPECT_EQ(text.text(), "abcdef\nlog more\nlater\n");
    EXPECT_EQ(text.store().offset_of(text.cursor()), 3);
    text.redo();
    EXPECT_EQ(text.text(), "abc" + c.stored + "def\nlog more\nlater\n");
    EXPECT_EQ(mirror.text, text.text());
    EXPECT_EQ(mirror.kinds, "AEAEE");
  }
}

// Each change is told once, after it happened: an append, the drop it makes
// past the budget, an edit, an undo; the listener's copy stays the text.
TEST(PaneText, EachChangeIsToldOnceAfterItHappened) {
  struct Step {
    const char* what;
    std::function<void(PaneText&)> act;
    std::string kinds;
  };
  const std::vector<Step> steps = {
      {"an append", [](PaneText& t) { t.append(u"one\ntwo\r"); }, "A"},
      {"an append ending a CR LF", [](PaneText& t) { t.append(u"\nthree\n"); }, "A"},
      {"an append past the budget", [](PaneText& t) { t.append(u"four\nfive\n"); }, "AD"},
      {"a removal", [](PaneText& t) { t.replace(t.store().start(), P(t.store().first_number(), 2), {}); }, "E"},
      {"an undo", [](PaneText& t) { t.undo(); }, "E"},
      {"an undo with nothing left", [](PaneText& t) { t.undo(); }, ""},
      {"a caret move", [](PaneText& t) { t.set_selection(t.store().end(), t.store().end()); }, ""},
      {"an empty edit", [](PaneText& t) { t.replace_selection({}); }, ""},
      {"a drop", [](PaneText& t) { t.drop_oldest(1); }, "D"},
  };
  PaneText text;
  text.set_budget(3, 1000);
  Mirror mirror(text);
  for (const Step& step : steps) {
    mirror.kinds.clear();
    step.act(text);
    EXPECT_EQ(mirror.kinds, step.kinds) << step.what;
    EXPECT_EQ(mirror.text, text.text()) << step.what;
  }
}

// The selection dragged elsewhere in the text moves there as one step: one
// undo puts it back, one redo moves it again, and it stays selected.
TEST(PaneText, AMoveIsOneStepToUndo) {
  struct Case {
    const char* what;
    Place first, last, to;
    QString moved;
  };
  const std::vector<Case> cases = {
      {"forwards over a line end", P(0, 0), P(0, 5), P(1, 5), " beta\ngammaalpha"},
      {"backwards", P(1, 0), P(1, 5), P(0, 6), "alpha gammabeta\n"},
      {"onto itself: nothing", P(0, 0), P(0, 5), P(0, 3), "alpha beta\ngamma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PaneText text;
    text.append(u"alpha beta\ngamma");
    const QString selected = text.store().text_between(c.first, c.last);
    text.move_text(c.first, c.last, c.to);
    EXPECT_EQ(text.text(), c.moved);
    if (c.moved == "alpha beta\ngamma") continue;
    EXPECT_EQ(text.selected_text(), selected);
    text.undo();
    EXPECT_EQ(text.text(), "alpha beta\ngamma");
    EXPECT_FALSE(text.can_undo());
    text.redo();
    EXPECT_EQ(text.text(), c.moved);
  }
}

// Typing continues one step until the caret is moved; a move ends it.
TEST(PaneText, MovingTheCaretEndsTheStepBeingTyped) {
  PaneText text;
  text.append(u"log\n");
  text.set_selection(text.store().end(), text.store().end());
  for (const char16_t* key : {u"a", u"b"}) text.replace_selection(QString::fromStdU16String(key));
  text.set_selection(text.cursor(), text.cursor());
  text.replace_selection(u"c");
  text.undo();
  EXPECT_EQ(text.text(), "log\nab");
  text.undo();
  EXPECT_EQ(text.text(), "log\n");
}

// The search goes from the selection, forwards or back, round the text, and
// selects what it finds; slices of a few lines get there too.
TEST(PaneText, SearchesFromTheSelectionRoundTheText) {
  struct Case {
    const char* what;
    Place from;
    int direction;
    Qt::CaseSensitivity sensitivity;
    qsizetype slice_lines;
    Place start, end;
  };
  const std::vector<Case> cases = {
      {"forwards", P(0, 0), 1, Qt::CaseInsensitive, 1000, P(0, 6), P(0, 10)},
      {"forwards, case counts", P(0, 0), 1, Qt::CaseSensitive, 1000, P(2, 0), P(2, 4)},
      {"backwards from the end", P(3, 3), -1, Qt::CaseInsensitive, 1000, P(2, 0), P(2, 4)},
      {"round the end", P(2, 1), 1, Qt::CaseInsensitive, 1000, P(0, 6), P(0, 10)},
      {"a line a slice", P(0, 0), 1, Qt::CaseSensitive, 1, P(2, 0), P(2, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PaneText text;
    text.append(u"alpha Beta\ngamma\nbeta\nend");
    text.set_selection(c.from, c.from);
    text.start_search("beta", c.sensitivity, c.direction);
    PaneText::Search result = PaneText::Search::going;
    for (int slices = 0; result == PaneText::Search::going && slices < 100; ++slices) {
      result = text.search_slice(c.slice_lines, 1'000'000'000);
    }
    ASSERT_EQ(result, PaneText::Search::found);
    EXPECT_EQ(text.anchor(), c.start);
    EXPECT_EQ(text.cursor(), c.end);
  }
  PaneText text;
  text.append(u"alpha");
  text.start_search("beta", Qt::CaseInsensitive, 1);
  EXPECT_EQ(text.search_slice(1000, 1'000'000'000), PaneText::Search::not_found);
}

// The budgets hold for the user's edits as for the tool's appends: the
// oldest lines go, and a text larger than the whole budget keeps its end
// after the cut note, whether it goes in at once or in slices. Undo takes
// back what the edit brought to the text that is left, and redo brings it
// again; the listeners' copy stays the text.
TEST(PaneText, AnEditPastTheBudgetKeepsTheLatestText) {
  const auto lines = [](int from, int to) {
    QString text;
    for (int i = from; i < to; ++i) text += QStringLiteral("p%1\n").arg(i);
    return text;
  };
  const qsizetype note = PaneText::cut_note().size();
  struct Case {
    const char* what;
    qsizetype budget_lines, budget_characters;
    QString pasted;
    // The text the pane ends with: the note (if any) and then this.
    bool cut;
    QString kept;
  };
  const std::vector<Case> cases = {
      {"past the line budget: the oldest lines go", 5, 1000, lines(0, 4), false, "l2\n" + lines(0, 4)},
      {"larger than the line budget: its last lines after the note", 5, 1000, lines(0, 20), true, lines(16, 20)},
      {"larger than the character budget: its last lines after the note", 100, note + 2 + 16, lines(0, 20), true,
       lines(16, 20)},
      {"one line larger than the character budget: its end", 100, note + 2 + 10, QString(50, u'y') + "z", true,
       QString(9, u'y') + "z"},
      {"CR LF larger than the line budget: counted once each", 3, 1000, "a\r\nb\r\nc\r\nd\r\n", true, "c\nd\n"},
  };
  for (const Case& c : cases) {
    for (const qsizetype slice : {qsizetype{0}, qsizetype{3}}) {
      SCOPED_TRACE(std::string(c.what) + (slice > 0 ? ", in slices" : ", at once"));
      PaneText text;
      text.set_budget(c.budget_lines, c.budget_characters);
      text.set_insert_slice(slice);
      Mirror mirror(text);
      text.append(u"l0\nl1\nl2\n");
      const QString before = text.text();
      const qint64 origin = text.store().origin();
      text.paste(text.store().end(), text.store().end(), c.pasted);
      int slices = 1;
      for (; text.inserting(); ++slices) text.insert_slice();
      if (slice > 0) {
        EXPECT_GT(slices, 1);
      }
      const QString expected = c.cut ? PaneText::cut_note() + "\n" + c.kept : c.kept;
      EXPECT_EQ(text.text(), expected);
      EXPECT_LE(text.store().line_count(), c.budget_lines + 1);
      EXPECT_LE(text.store().character_count(), c.budget_characters);
      EXPECT_EQ(mirror.text, text.text());
      EXPECT_EQ(text.cursor(), text.store().end());
      ASSERT_TRUE(text.can_undo());
      text.undo();
      EXPECT_EQ(text.text(), before.sliced(text.store().origin() - origin));
      text.redo();
      text.finish_insert();
      EXPECT_EQ(text.text(), expected);
      EXPECT_EQ(mirror.text, text.text());
    }
  }
}

// An undo step over text that the budget has since dropped, by the tool's
// appends or by the user's own paste, is forgotten, with every step before
// it; the steps after it still undo exactly.
TEST(PaneText, UndoForgetsStepsOverDroppedText) {
  struct Case {
    const char* what;
    std::function<void(PaneText&)> drop_the_first_line;
    QString after_undos;  // undoing all that is left
  };
  const std::vector<Case> cases = {
      {"the tool's appends", [](PaneText& t) { t.append(u"a1\na2\na3\n"); }, "l1\nl2\na1\na2\na3\n"},
      {"the user's paste",
       [](PaneText& t) {
         t.set_selection(t.store().end(), t.store().end());
         t.paste(t.cursor(), t.cursor(), "p1\np2\np3\n");
       },
       "l1\nl2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PaneText text;
    text.set_budget(6, 1000);
    text.append(u"l0\nl1\nl2\n");
    text.replace(P(0, 2), P(0, 2), u"y");  // on the line that goes
    text.replace(text.store().end(), text.store().end(), u"x\n");
    c.drop_the_first_line(text);
    ASSERT_EQ(text.store().first_number(), 1);
    while (text.can_undo()) text.undo();
    EXPECT_EQ(text.text(), c.after_undos);
    text.undo();
    EXPECT_EQ(text.text(), c.after_undos);
  }
}

// The undo history holds at most its limit in characters: the oldest steps
// go first, and an edit larger than the whole limit is not kept (nor the
// steps before it), whether it goes in at once or in slices. What is still
// kept undoes exactly.
TEST(PaneText, UndoHoldsAtMostItsLimit) {
  struct Case {
    const char* what;
    std::vector<QString> pastes;  // each a step, at the end
    bool delete_all_first;
    int undoable;
  };
  const std::vector<Case> cases = {
      {"steps within the limit", {"aaa\n", "bbb\n"}, false, 2},
      {"past it, the oldest go", {"aaa\n", "bbb\n", "ccc\n", "ddd\n", "eee\n"}, false, 3},
      {"a step larger than the limit: nothing kept", {"aaa\n", QString(30, u'x')}, false, 0},
      {"a delete larger than the limit: nothing kept, nothing copied", {}, true, 0},
      {"a step after one too large", {QString(30, u'x'), "bbb\n"}, false, 1},
  };
  for (const Case& c : cases) {
    for (const qsizetype slice : {qsizetype{0}, qsizetype{3}}) {
      SCOPED_TRACE(std::string(c.what) + (slice > 0 ? ", in slices" : ", at once"));
      PaneText text;
      text.set_history_limit(12);
      text.set_insert_slice(slice);
      text.append(u"0123456789012345\n");
      std::vector<QString> states;
      states.push_back(text.text());
      if (c.delete_all_first) {
        text.select_all();
        text.replace_selection({});
        states.push_back(text.text());
      }
      for (const QString& pasted : c.pastes) {
        text.set_selection(text.store().end(), text.store().end());
        text.paste(text.cursor(), text.cursor(), pasted);
        text.finish_insert();
        states.push_back(text.text());
      }
      EXPECT_LE(text.history().held(), 12);
      for (int i = 0; i < c.undoable; ++i) {
        ASSERT_TRUE(text.can_undo()) << "undo " << i;
        text.undo();
        EXPECT_EQ(text.text(), states[states.size() - 2 - i]) << "undo " << i;
      }
      EXPECT_FALSE(text.can_undo());
      text.undo();
      EXPECT_EQ(text.text(), states[states.size() - 1 - c.undoable]);
    }
  }
}

namespace {

// What the model should do, as a plain string: line ends stored as "\n", the
// oldest lines dropped past a line budget after every change, and an undo
// history of one step per edit kept as offsets from the first character ever
// held, at most a limit of characters in all (the oldest steps going first;
// an edit whose text, as given, passes the whole limit is not kept, nor any
// step before it).
struct Reference {
  std::u16string text;
  qint64 origin = 0;
  qsizetype budget_lines = 0;  // 0: none
  qsizetype history_limit = 0;  // 0: none
  struct Edit {
    qint64 offset;
    std::u16string removed, inserted;
  };
  std::vector<Edit> done, undone;

  void _record(Edit edit, size_t given) {
    undone.clear();
    if (history_limit > 0 && static_cast<qsizetype>(edit.removed.size() + given) > history_limit) {
      done.clear();
      return;
    }
    done.push_back(std::move(edit));
    if (history_limit <= 0) return;
    const auto held = [this] {
      size_t sum = 0;
      for (const Edit& e : done) sum += e.removed.size() + e.inserted.size();
      return static_cast<qsizetype>(sum);
    };
    while (!done.empty() && held() > history_limit) done.erase(done.begin());
  }

  static std::u16string stored(const std::u16string& in) {
    std::u16string out;
    for (size_t i = 0; i < in.size(); ++i) {
      const char16_t c = in[i];
      if (c == u'\r' && i + 1 < in.size() && in[i + 1] == u'\n') continue;
      out += c == u'\r' || c == 0x2028 || c == 0x2029 ? u'\n' : c;
    }
    return out;
  }
  void _replace(qint64 at, size_t length, const std::u16string& with) {
    text.replace(static_cast<size_t>(at), length, with);
  }
  void edit(qint64 from, qint64 to, const std::u16string& typed) {
    const std::u16string removed = text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    const std::u16string inserted = stored(typed);
    if (removed.empty() && inserted.empty()) return;
    _replace(from, removed.size(), inserted);
    _record({origin + from, removed, inserted}, typed.size());
    _keep_budget();
  }
  void move(qint64 first, qint64 last, qint64 to) {
    const std::u16string moved = text.substr(static_cast<size_t>(first), static_cast<size_t>(last - first));
    const qint64 start = std::min(first, to);
    const qint64 end = std::max(last, to);
    const std::u16string removed = text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    std::u16string inserted =
        to < first ? moved + text.substr(static_cast<size_t>(to), static_cast<size_t>(first - to))
                   : text.substr(static_cast<size_t>(last), static_cast<size_t>(to - last)) + moved;
    _replace(start, removed.size(), inserted);
    _record({origin + start, removed, inserted}, inserted.size());
    _keep_budget();
  }
  void step(std::vector<Edit>& from, std::vector<Edit>& to, bool backwards) {
    if (from.empty()) return;
    const Edit edit = from.back();
    from.pop_back();
    const std::u16string& gone = backwards ? edit.inserted : edit.removed;
    const std::u16string& comes = backwards ? edit.removed : edit.inserted;
    _replace(edit.offset - origin, gone.size(), comes);
    to.push_back(edit);
    _keep_budget();
  }
  void undo() { step(done, undone, true); }
  void redo() { step(undone, done, false); }
  void append(const std::u16string& more) {
    text += stored(more);
    _keep_budget();
  }
  void _keep_budget() {
    if (budget_lines <= 0) return;
    const auto lines = static_cast<qsizetype>(std::count(text.begin(), text.end(), u'\n')) + 1;
    for (qsizetype drop = lines - (budget_lines + 1); drop > 0; --drop) {
      const size_t end = text.find(u'\n') + 1;
      text.erase(0, end);
      origin += static_cast<qint64>(end);
    }
    // An edit that reaches into what went leaves the history, with all before it.
    const auto reaches = [this](const Edit& edit) { return edit.offset < origin; };
    const auto newest = std::find_if(done.rbegin(), done.rend(), reaches);
    if (newest != done.rend()) done.erase(done.begin(), newest.base());
    if (std::any_of(undone.begin(), undone.end(), reaches)) undone.clear();
  }
};

}  // namespace

// A random script of typing, pastes with CR LF and lone CR, deletions,
// drag-moves, undo and redo, with the tool's appends (and the drops past the
// budget) in between, gives the text a plain string gives, and the listeners'
// copy of the text stays the text. Seeded, so a failure repeats.
TEST(PaneText, ARandomEditScriptMatchesAPlainString) {
  struct Config {
    const char* what;
    qsizetype line_limit;
    qsizetype budget_lines;
    qsizetype insert_slice;  // 0: edits at once
    qsizetype history_limit;
  };
  const Config configs[] = {
      {"long lines cut at 5", 5, 0, 0, 0},
      {"a budget of 6 lines", 0, 6, 0, 0},
      {"a budget of 6 lines, pastes in slices of 2", 0, 6, 2, 0},
      {"an undo history of 8 characters", 0, 6, 0, 8},
  };
  const std::vector<std::u16string> pieces = {u"a", u"bc", u"\u00e9", u" ", u"\r\n", u"\r", u"\n", u"\u2028", u"xyz"};
  for (const Config& config : configs) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      std::mt19937 random(seed);
      const auto pick = [&random](qint64 from, qint64 to) {
        return std::uniform_int_distribution<qint64>(from, to)(random);
      };
      const auto some_text = [&] {
        std::u16string text;
        for (qint64 n = pick(1, 4); n > 0; --n) text += pieces[static_cast<size_t>(pick(0, pieces.size() - 1))];
        return text;
      };
      PaneText text;
      text.set_line_limit(config.line_limit);
      if (config.budget_lines > 0) text.set_budget(config.budget_lines, 1'000'000);
      text.set_insert_slice(config.insert_slice);
      text.set_history_limit(config.history_limit);
      Mirror mirror(text);
      Reference reference;
      reference.budget_lines = config.budget_lines;
      reference.history_limit = config.history_limit;
      const auto place = [&](qint64 offset) { return text.store().place_at(text.store().origin() + offset); };
      std::ostringstream script;
      for (int step = 0; step < 150; ++step) {
        const qint64 size = static_cast<qint64>(reference.text.size());
        qint64 a = pick(0, size);
        qint64 b = pick(0, size);
        if (b < a) std::swap(a, b);
        switch (pick(0, 6)) {
          case 0: {  // typing or a paste over a selection
            const std::u16string typed = some_text();
            script << "replace " << a << "-" << b << " by " << QString::fromStdU16String(typed).toUtf8().toPercentEncoding().toStdString() << "; ";
            text.set_selection(place(a), place(b));
            if (config.insert_slice > 0)
              text.paste(text.anchor(), text.cursor(), QString::fromStdU16String(typed));
            else
              text.replace_selection(QString::fromStdU16String(typed));
            reference.edit(a, b, typed);
            break;
          }
          case 1:  // a deletion
            script << "delete " << a << "-" << b << "; ";
            text.replace(place(a), place(b), {});
            reference.edit(a, b, {});
            break;
          case 2: {  // a drag-move of the selection elsewhere
            const qint64 to = pick(0, size);
            if (a == b || (a <= to && to <= b)) break;
            script << "move " << a << "-" << b << " to " << to << "; ";
            text.move_text(place(a), place(b), place(to));
            reference.move(a, b, to);
            break;
          }
          case 3:
          case 4:
            script << "undo; ";
            text.undo();
            reference.undo();
            break;
          case 5:
            script << "redo; ";
            text.redo();
            reference.redo();
            break;
          case 6: {  // the tool's lines, never ending in half a CR LF
            std::u16string more = some_text();
            if (more.back() == u'\r') more += u'\n';
            script << "append " << QString::fromStdU16String(more).toUtf8().toPercentEncoding().toStdString() << "; ";
            text.append(more);
            reference.append(more);
            break;
          }
        }
        text.finish_insert();
        ASSERT_EQ(text.text(), QString::fromStdU16String(reference.text))
            << config.what << ", seed " << seed << ", step " << step << ": " << script.str();
        ASSERT_EQ(text.store().character_count(), static_cast<qsizetype>(reference.text.size()));
        ASSERT_EQ(mirror.text, text.text()) << config.what << ", seed " << seed << ": " << script.str();
      }
    }
  }
}
