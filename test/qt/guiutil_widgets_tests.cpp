// The shared event filters and small widgets, fed real input events. Mouse
// input goes through the platform (QTEST_QPA_MOUSE_HANDLING), so that a
// drag carries its pressed button as a user's does.
#define QTEST_QPA_MOUSE_HANDLING

#include <gtest/gtest.h>
#include <qt/gui_shot.h>
#include <qt/guiutil_widgets.h>
#include <qt/qt_test_support.h>

#include <QApplication>
#include <QDataWidgetMapper>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

namespace {

TEST(ToolTipFilterTest, LongPlainToolTipsBecomeRichText) {
    // The limit of 80 is inclusive: a text of exactly 80 characters keeps its form, and one of 81
    // is rewritten.
    GUIUtil::ToolTipToRichTextFilter filter(80);
    qApp->installEventFilter(&filter);
    QWidget widget;

    const QString eighty(80, QLatin1Char('x'));
    // setToolTip sends its change event at once, so toolTip() can be read straight afterwards
    // without running the event loop.
    widget.setToolTip(eighty);
    EXPECT_EQ(widget.toolTip(), eighty);

    // Eight characters before the run of 73 give 81, one over the limit. The expected text also
    // fixes the order of work: escaping comes before the line break is marked, or the <br> would
    // itself be escaped.
    const QString long_text = QStringLiteral("a<b & c\n") + QString(73, QLatin1Char('y'));
    ASSERT_EQ(long_text.size(), 81);
    widget.setToolTip(long_text);
    EXPECT_EQ(widget.toolTip(), QStringLiteral("<qt>a&lt;b &amp; c<br>\n") +
                                    QString(73, QLatin1Char('y')) + QStringLiteral("</qt>"));

    // Rich text and "<qt" texts are left alone at any length.
    const QString rich = QStringLiteral("<b>bold</b> ") + QString(100, QLatin1Char('z'));
    widget.setToolTip(rich);
    EXPECT_EQ(widget.toolTip(), rich);
    const QString marked = QStringLiteral("<qtx ") + QString(100, QLatin1Char('z'));
    widget.setToolTip(marked);
    EXPECT_EQ(widget.toolTip(), marked);
    qApp->removeEventFilter(&filter);
}

TEST(LabelFocusFilterTest, LeavingALabelDropsItsSelection) {
    GUIUtil::LabelOutOfFocusEventFilter filter(nullptr);
    qApp->installEventFilter(&filter);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("rtarnv1qexampleaddress"), &window);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* edit = new QLineEdit(&window);
    layout->addWidget(label);
    layout->addWidget(edit);
    // Focus events reach a widget only while its window is active, and the filter depends on them.
    ASSERT_TRUE(ActivateWindow(window));

    // The click gives the label the focus, so that Ctrl+A goes to it. The ASSERT leaves only this
    // lambda when it fails; the test carries on.
    const auto select_label = [&] {
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, QPoint(2, label->height() / 2));
        QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier);
        ASSERT_TRUE(label->hasSelectedText());
    };
    select_label();
    // A popup (a context menu) takes the focus: the selection stays.
    QMenu menu;
    menu.addAction(QStringLiteral("Copy"));
    // popup() returns at once, unlike exec(), so the selection can be checked while the menu is
    // still open.
    menu.popup(label->mapToGlobal(QPoint(5, 5)));
    QApplication::processEvents();
    EXPECT_TRUE(label->hasSelectedText());
    menu.close();
    QApplication::processEvents();

    // Selecting again gives the second half a known start, whatever closing the menu did to the
    // focus.
    select_label();
    QTest::mouseClick(edit, Qt::LeftButton);
    // Proves that the focus really moved, so the lost selection below can be put down to that.
    ASSERT_EQ(QApplication::focusWidget(), edit);
    EXPECT_FALSE(label->hasSelectedText());
    // Still selectable.
    EXPECT_EQ(label->textInteractionFlags(),
              Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    qApp->removeEventFilter(&filter);
}

// Works for a widget class whose clicked signal carries a position as its first argument. Both
// emissions land in the same spy, so the counts run on from 1 to 2.
template <typename Clickable>
void ExpectClicksAtRoundedPositions() {
    Clickable widget;
    widget.resize(120, 30);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    QSignalSpy clicks(&widget, &Clickable::clicked);
    QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(7, 9));
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(clicks.at(0).at(0).toPoint(), QPoint(7, 9));

    // A release between pixels, as high-resolution pointers give.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10.6, 3.2),
                        widget.mapToGlobal(QPointF(10.6, 3.2).toPoint()), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    // Sent straight to the widget, because QTest::mouseClick takes whole pixels only. No press
    // comes first: the release alone has to emit. (10.6, 3.2) must arrive as (11, 3), where
    // cutting off the fraction would give (10, 3).
    QApplication::sendEvent(&widget, &release);
    ASSERT_EQ(clicks.count(), 2);
    EXPECT_EQ(clicks.at(1).at(0).toPoint(), QPoint(11, 3));
}

TEST(ClickableWidgetsTest, ReleaseReportsThePosition) {
    ExpectClicksAtRoundedPositions<GUIUtil::ClickableLabel>();
    ExpectClicksAtRoundedPositions<GUIUtil::ClickableProgressBar>();
}

TEST(ItemDelegateTest, EscapeIsReportedAndStillReverts) {
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), QStringLiteral("stored label"));
    QWidget window;
    auto* edit = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(edit);
    QDataWidgetMapper mapper;
    // setItemDelegate takes no ownership; the mapper frees the delegate as its parent.
    auto* delegate = new GUIUtil::ItemDelegate(&mapper);
    mapper.setItemDelegate(delegate);
    mapper.setModel(&model);
    // With AutoSubmit, Return would write "changed" into the model, and Escape would have no
    // stored label to go back to.
    mapper.setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // addMapping installs the current delegate as the field's event filter, so the delegate has to
    // be set before this call.
    mapper.addMapping(edit, 0);
    mapper.toFirst();
    ASSERT_TRUE(ActivateWindow(window));

    QSignalSpy escapes(delegate, &GUIUtil::ItemDelegate::keyEscapePressed);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("changed"));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(escapes.count(), 0);
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_EQ(escapes.count(), 1);
    // The base delegate's own handling: the field shows the model again.
    EXPECT_EQ(edit->text(), QStringLiteral("stored label"));
}

// A table of four columns in a 400-pixel view, the third stretching.
class ColumnFixerTest : public ::testing::Test {
protected:
    static constexpr int LAST_MINIMUM = 100;
    static constexpr int ALL_MINIMUM = 30;

    void SetUp() override {
        m_model.setColumnCount(4);
        m_model.setRowCount(3);
        m_model.setHorizontalHeaderLabels({QStringLiteral("Date"), QStringLiteral("Type"),
                                           QStringLiteral("Label"), QStringLiteral("Amount")});
        m_view.setModel(&m_model);
        // A vertical scroll bar appearing during a drag would narrow the header and upset the
        // width sums.
        m_view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_view.resize(400, 200);
        m_view.show();
        // A fatal failure in SetUp keeps the test body from running, so m_fixer is not used unset.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_view));
        m_fixer = new GUIUtil::TableViewLastColumnResizingFixer(&m_view, LAST_MINIMUM, ALL_MINIMUM,
                                                                &m_view);
        for (int column = 0; column < 3; ++column) m_view.setColumnWidth(column, 60);
        m_fixer->fitColumnToView(2);
    }

    QHeaderView* Header() { return m_view.horizontalHeader(); }
    int Sum() {
        int sum = 0;
        for (int column = 0; column < 4; ++column) sum += Header()->sectionSize(column);
        return sum;
    }
    // Drags the right edge of `column` by `dx` pixels.
    void DragEdge(int column, int dx) {
        QWidget* viewport = Header()->viewport();
        const int y = viewport->height() / 2;
        // The last pixel inside the section, where the header takes a press as a grip on this
        // edge. It is read once, before the press, so the targets don't shift as the column
        // resizes.
        const int edge =
            Header()->sectionViewportPosition(column) + Header()->sectionSize(column) - 1;
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(edge, y));
        for (int step = 1; step <= 10; ++step) {
            // Multiplying before dividing keeps small drags alive: with dx = 5, step 10 still
            // gives 5, while dx / 10 would be 0 throughout.
            QTest::mouseMove(viewport, QPoint(edge + dx * step / 10, y));
        }
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(edge + dx, y));
    }

    // Declared before the view, so it is destroyed after it and the view never outlives its model.
    QStandardItemModel m_model;
    QTableView m_view;
    GUIUtil::TableViewLastColumnResizingFixer* m_fixer;
};

TEST_F(ColumnFixerTest, ColumnsFillTheViewAndTheLastKeepsItsMinimum) {
    EXPECT_EQ(Header()->minimumSectionSize(), ALL_MINIMUM);
    EXPECT_EQ(Header()->sectionResizeMode(3), QHeaderView::Interactive);
    // The frame and the row header take part of the view's 400 pixels, so the checks use the
    // header's real width.
    const int width = Header()->width();
    EXPECT_EQ(Sum(), width);
    // The stretching column gets what the other three leave: in a header 380 wide with columns of
    // 60, 60 and 100, that would be 160.
    EXPECT_EQ(Header()->sectionSize(2), width - Header()->sectionSize(0) -
                                            Header()->sectionSize(1) - Header()->sectionSize(3));

    // Widening the next-to-last column past its room leaves it at its room,
    // and the last column at least at its minimum.
    DragEdge(2, 300);
    EXPECT_GE(Header()->sectionSize(3), LAST_MINIMUM);
    EXPECT_LE(Sum(), width);
    EXPECT_EQ(Header()->sectionSize(2), width - Header()->sectionSize(0) -
                                            Header()->sectionSize(1) - Header()->sectionSize(3));

    // Widening the first column takes room from the last two, never below
    // the last one's minimum.
    DragEdge(0, 400);
    EXPECT_GE(Header()->sectionSize(3), LAST_MINIMUM);
    EXPECT_LE(Sum(), width);
    EXPECT_TRUE(GuiShot(m_view, QStringLiteral("column_fixer_after_drags")));

    // Narrowing a column gives its room to the last one.
    const int last_before = Header()->sectionSize(3);
    // Relies on the drag before it: at its first width of 60, the column could give up only 30
    // pixels before reaching ALL_MINIMUM.
    DragEdge(0, -200);
    EXPECT_GT(Header()->sectionSize(3), last_before);
    EXPECT_EQ(Sum(), width);
}

}  // namespace
