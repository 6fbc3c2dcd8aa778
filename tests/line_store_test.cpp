// The log pane's line store and its edit history, without a widget: line
// ends, soft cuts of long lines that never split a character, places and
// offsets that survive appends and drops, edits, the budgets, and undo of the
// user's own edits only.
#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <vector>

#include "ui/pane/edit_history.h"
#include "ui/pane/line_store.h"

namespace {

std::vector<QString> lines_of(const LineStore& store) {
  std::vector<QString> lines;
  for (qsizetype i = 0; i < store.line_count(); ++i) lines.push_back(store.line(i));
  return lines;
}

QString u16(const char16_t* text) { return QString::fromStdU16String(text); }

// A place, where a macro's arguments cannot hold braces.
Place P(qint64 line, qsizetype column) { return {line, column}; }

}  // namespace

TEST(LineStore, EveryLineEndMakesOneBreakAcrossAppends) {
  struct Case {
    const char* what;
    std::vector<QString> appends;
    std::vector<QString> lines;
    // An edit made after the first append.
    std::function<void(LineStore&)> edit = nullptr;
  };
  const std::vector<Case> cases = {
      {"each kind of end", {u16(u"a\nb\r\nc\rd\u2028e\u2029f")}, {"a", "b", "c", "d", "e", "f"}},
      {"a \\r\\n split between appends", {"a\r", "", "\nb"}, {"a", "b"}},
      {"a \\r then a line", {"a\r", "b\n"}, {"a", "b", ""}},
      {"two \\r", {"a\r\r"}, {"a", "", ""}},
      {"text typed after the \\r ends the pair", {"a\r", "\nb"}, {"a", "x", "b"},
       [](LineStore& store) { store.insert(store.end(), u"x"); }},
      {"the \\r's line end removed ends the pair", {"a\r", "\nb"}, {"a", "b"},
       [](LineStore& store) { store.remove({0, 1}, store.end()); }},
      {"an edit elsewhere keeps the pair", {"x\na\r", "\nb"}, {"yx", "a", "b"},
       [](LineStore& store) { store.insert({0, 0}, u"y"); }},
  };
  for (const Case& c : cases) {
    LineStore store;
    for (const QString& text : c.appends) {
      store.append(text);
      if (c.edit && &text == &c.appends.front()) c.edit(store);
    }
    EXPECT_EQ(lines_of(store), c.lines) << c.what;
    EXPECT_EQ(store.character_count(), store.text().size()) << c.what;
  }
}

// Long lines are cut at the limit, never inside a grapheme cluster; the text,
// the count and the offsets see the line as written.
TEST(LineStore, CutsLongLinesSoftlyBetweenClusters) {
  struct Case {
    const char* what;
    qsizetype limit;
    QString text;
    std::vector<qsizetype> pieces;
  };
  const QString family = u16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");  // 8 units, one cluster
  const std::vector<Case> cases = {
      {"plain", 3, "abcdefg", {3, 3, 1}},
      {"pairs below the limit", 1, u16(u"\U0001F600\U0001F600"), {2, 2}},
      {"a family kept whole", 4, "ab" + family + "c", {2, 8, 1}},
      {"an accent kept with its letter", 3, u16(u"abe\u0301c"), {2, 3}},
      {"a flag kept whole", 3, u16(u"a\U0001F1EB\U0001F1F7b"), {1, 4, 1}},
  };
  for (const Case& c : cases) {
    LineStore store;
    store.set_line_limit(c.limit);
    store.append(c.text);
    std::vector<qsizetype> pieces;
    for (const QString& line : lines_of(store)) pieces.push_back(line.size());
    EXPECT_EQ(pieces, c.pieces) << c.what;
    EXPECT_EQ(store.text(), c.text) << c.what;
    EXPECT_EQ(store.character_count(), c.text.size()) << c.what;
    EXPECT_EQ(store.whole_line(store.last_number()), std::pair(store.first_number(), store.last_number())) << c.what;
  }
}

// Offsets count from the first character ever held: a drop of old lines and
// the appends after leave the offsets of the kept text as they were, and a
// place and its offset map to each other, soft cuts included.
TEST(LineStore, OffsetsAndPlacesSurviveDropsAndAppends) {
  LineStore store;
  store.set_line_limit(4);
  store.append(QString("one\ntwo\nabcdefghij\nend"));
  const Place g{3, 2};  // "abcd" "efgh" "ij": the g
  ASSERT_EQ(store.line_at(g.line)[g.column], u'g');
  const qint64 offset = store.offset_of(g);
  EXPECT_EQ(offset, 8 + 6);
  EXPECT_EQ(store.place_at(offset), g);
  for (qint64 at = 0; at <= store.character_count(); ++at) {
    EXPECT_EQ(store.offset_of(store.place_at(at)), at) << at;
  }
  store.drop_oldest(store.line_count() - 2);
  EXPECT_EQ(store.origin(), 8);
  EXPECT_EQ(store.text(), "abcdefghij\nend");
  store.append(QString(" and more\nlines\n"));
  EXPECT_EQ(store.offset_of(g), offset);
  EXPECT_EQ(store.place_at(offset), g);
  EXPECT_EQ(store.place_at(0), store.start());  // before the origin: the start
}

// Edits change the text as typed and deleted, across line ends and cuts;
// the places the store keeps stay on their text.
TEST(LineStore, EditsKeepPlacesOnTheirText) {
  LineStore store;
  store.set_line_limit(10);
  store.append(QString("first line\nsecond\nthird"));
  Place on_third{2, 2};  // the i of "third"
  store.keep_place(&on_third);

  const Place end = store.insert({1, 6}, u" added\nnew");
  EXPECT_EQ(store.line_at(end.line).first(end.column), "new");
  EXPECT_EQ(store.text(), "first line\nsecond added\nnew\nthird");
  EXPECT_EQ(store.line_at(1), "second add");  // cut at the limit
  EXPECT_TRUE(store.goes_on(1));
  EXPECT_EQ(store.line_at(on_third.line)[on_third.column], u'i');

  store.remove({0, 5}, {4, 1});  // " line\nsecond added\nnew\nt" goes
  EXPECT_EQ(store.text(), "firsthird");
  EXPECT_EQ(store.line_at(on_third.line)[on_third.column], u'i');
  EXPECT_EQ(store.character_count(), store.text().size());

  store.remove({0, 0}, {0, 7});  // the place's own text goes: it goes to where it was
  EXPECT_EQ(on_third, P(0, 0));

  store.forget_place(&on_third);
  store.drop_oldest(1);
  EXPECT_EQ(store.text(), "rd");
}

// The budgets: the line budget counts the lines with their end, the one being
// written comes on top; the character budget drops whole lines, oldest first,
// and keeps at least the line being written. Places on dropped lines go to
// the start.
TEST(LineStore, KeepsToTheTighterBudget) {
  struct Case {
    const char* what;
    qsizetype lines;
    qsizetype characters;
    QString text;
    QString kept;
  };
  const std::vector<Case> cases = {
      {"lines bind", 2, 1000, "a\nb\nc\nd", "c\nd"},
      {"characters bind", 100, 5, "aa\nbb\ncc\nd", "cc\nd"},
      {"the line being written stays", 100, 2, "aa\nbbbbbb", "bbbbbb"},
  };
  for (const Case& c : cases) {
    LineStore store;
    Place place{0, 1};
    store.keep_place(&place);
    store.set_budget(c.lines - 1, c.characters);
    store.append(c.text);
    store.drop_oldest(store.lines_within_budget());
    EXPECT_EQ(store.text(), c.kept) << c.what;
    EXPECT_EQ(place, store.start()) << c.what;
  }
}

// Typing goes in as one step until a line end, a deletion or an undo; a new
// edit ends the redo; edits reaching into dropped text leave the history with
// every older one.
TEST(EditHistory, UndoesTheUsersStepsOnly) {
  EditHistory history;
  history.record({10, "", "a"});
  history.record({11, "", "b"});
  history.record({12, "", "\n"});
  history.record({13, "x", ""});
  auto undone = history.undo();
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->removed, "x");
  undone = history.undo();
  EXPECT_EQ(undone->inserted, "\n");
  undone = history.undo();
  EXPECT_EQ(undone->offset, 10);
  EXPECT_EQ(undone->inserted, "ab");
  EXPECT_FALSE(history.undo());
  EXPECT_EQ(history.redo()->inserted, "ab");
  EXPECT_TRUE(history.can_redo());
  history.record({20, "", "z"});
  EXPECT_FALSE(history.can_redo());

  history.record({40, "", "\n"});
  history.forget_before(15);  // the step at 12 reached into dropped text
  EXPECT_EQ(history.undo()->offset, 40);
  EXPECT_EQ(history.undo()->offset, 20);
  EXPECT_FALSE(history.undo());
}
