// The receive side over a stub wallet: the request history's stored form,
// ids, damaged records, removal and cells; the QR widget's image, limits and
// saving; the request dialog; and the receive page's address kinds, boxes
// and history buttons.
#include <gtest/gtest.h>
#include <qt/addresstablemodel.h>
#include <qt/book_wallet.h>
#include <qt/box_answers.h>
#include <qt/gui_shot.h>
#include <qt/guiutil.h>
#include <qt/pelmintamountfield.h>
#include <qt/pelmintunits.h>
#include <qt/qrimagewidget.h>
#include <qt/qt_test_support.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <util/strencodings.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ui_receivecoinsdialog.h"
#include "ui_receiverequestdialog.h"

namespace {

using qttest::BookFixture;
using qttest::BookWallet;
using qttest::BoxAnswers;
using qttest::WarningCapture;

std::string HexStr(const std::string& bytes) {
    return BytesToHex(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

CTxDestination Dest(const QString& text) { return AddressTextToDestination(text.toStdString()); }

// Builds a record as a wallet would hold it. The date is taken as 32-bit Unix seconds, the same
// width as the stored date field, so a date outside that range has to be set on the record
// afterwards.
RecentRequestRecord Record(int64_t id, const QString& address, const QString& label, CAmount amount,
                           const QString& message, uint32_t seconds) {
    RecentRequestRecord record;
    record.id = id;
    record.date = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    record.recipient = SendCoinsRecipient(address, label, amount, message);
    return record;
}

// Pins the stored bytes, which existing wallet files depend on. Integers are little-endian: the
// amount 150000000 is 0x08F0D180 and so appears as 80d1f008 followed by four zero bytes. Each text
// has its length in bytes in front, so "é" counts as 2 (c3 a9).
TEST(RecentRequestsTest, StoredFormKnownAnswer) {
    RecentRequestRecord record = Record(1, "ab", "L", 150000000, "m", 0x01020304);
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end. It shows that the field is stored by length and not up to a terminator.
    record.recipient.paymentRequest = std::string("\x00\xff", 2);
    record.recipient.merchant = "é";
    const std::string value = SerializeRequestRecord(record);
    EXPECT_EQ(HexStr(value),
              "01000000"          // record version
              "0100000000000000"  // id
              "04030201"          // date
              "01000000"          // recipient version
              "026162"            // address
              "014c"              // label
              "80d1f00800000000"  // amount
              "016d"              // message
              "0200ff"            // payment request
              "02c3a9");          // merchant
    const RecentRequestRecord back = ParseRequestRecord(value);
    EXPECT_EQ(back.id, 1);
    EXPECT_EQ(back.date.toSecsSinceEpoch(), 0x01020304);
    EXPECT_EQ(back.recipient.address, "ab");
    EXPECT_EQ(back.recipient.amount, 150000000);
    EXPECT_EQ(back.recipient.paymentRequest, record.recipient.paymentRequest);
    EXPECT_EQ(back.recipient.merchant, "é");
    // No date, and one past the range, are stored as 0xFFFFFFFF.
    for (const QDateTime& date : {QDateTime(), QDateTime::fromSecsSinceEpoch(0x100000000LL)}) {
        record.date = date;
        // The date follows the 4-byte version and the 8-byte id, so it starts at byte 12, hex
        // digit 24, and takes 8 digits. The second date is 2^32 seconds, which would wrap to 0 if
        // it were merely cut to 32 bits.
        EXPECT_EQ(HexStr(SerializeRequestRecord(record)).substr(24, 8), "ffffffff");
    }
    // A value that ends inside the amount.
    try {
        // Version, id, date and recipient version take 20 bytes, the address 3 and the label 2, so
        // the amount covers bytes 25 to 32. Thirty bytes leave 5 of its 8.
        ParseRequestRecord(value.substr(0, 30));
        ADD_FAILURE() << "a short value was read";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "CDataStream::read(): end of data");
    }
}

// The records 3 and 7, one without an id, and each case's damaged ones: the
// damaged are skipped (logged) while the wallet opens and left as they are,
// and no new request takes a key that names a stored record.
TEST(RecentRequestsTest, IdsDamagedRecordsAndStore) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    const std::string whole9 = SerializeRequestRecord(Record(9, forms[3], "t", 1, "", 90));
    struct Case {
        const char* what;
        // Key and value of each extra record, all stored at forms[3].
        std::vector<std::pair<std::string, std::string>> extra;
        // How many warnings opening the wallet must log, and the id the first new request must
        // get.
        size_t warnings;
        int64_t next;
    };
    // The next id is one above the largest id named by a shown record or by a well-formed key,
    // even if the value under that key cannot be read: rr12 with a broken value gives 13, while
    // records 3 and 7 alone give 8. A readable value with id 0 is passed over without a warning,
    // but its key rr20 still counts. Keys such as rr012 or rr-30 do not count, because "rr" plus a
    // number from the model never spells them.
    const Case cases[] = {
        {"none", {}, 0, 8},
        {"cut inside the amount", {{"rr9", whole9.substr(0, 40)}}, 1, 10},
        {"cut inside the id", {{"rr12", whole9.substr(0, 6)}}, 1, 13},
        {"no id in the value",
         {{"rr20", SerializeRequestRecord(Record(0, forms[3], "", 0, "", 5))}},
         0,
         21},
        // Keys no store writes cannot be overwritten by one.
        {"odd keys", {{"rr012", ""}, {"rrx", ""}, {"rr-30", ""}, {"rr", ""}}, 4, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made before the fixture, because the warnings checked below are logged while the fixture
        // opens the wallet.
        WarningCapture capture;
        BookFixture f([&](BookWallet& w) {
            w.storeDestData(Dest(forms[0]), "rr3",
                            SerializeRequestRecord(Record(3, forms[0], "c", 0, "", 30)));
            w.storeDestData(Dest(forms[1]), "rr7",
                            SerializeRequestRecord(Record(7, forms[1], "g", 5, "", 70)));
            w.storeDestData(Dest(forms[2]), "rr0",
                            SerializeRequestRecord(Record(0, forms[2], "z", 0, "", 10)));
            for (const auto& [key, value] : c.extra) w.storeDestData(Dest(forms[3]), key, value);
        });
        RecentRequestsTableModel& model = *f.model->requestTableHandle();
        // Checks the model's signals and indexes at each change from here on, so an insert that is
        // announced wrongly fails the test as well.
        QAbstractItemModelTester tester(&model);
        // Three readable records were stored, but the one with id 0 gets no row. The highest id
        // stays 7 in every case, although a damaged key may name a larger one: that key only moves
        // the id of the next request.
        EXPECT_EQ(model.rowCount(), 2);
        EXPECT_EQ(model.highestRequestId(), 7);
        ASSERT_EQ(capture.warnings.size(), c.warnings);
        if (c.warnings) {
            EXPECT_TRUE(capture.warnings[0].contains("CDataStream::read(): end of data"));
        }

        // The next request goes on top, under a key of its own.
        model.storeRequest(SendCoinsRecipient(forms[4], "shop", 150000000, "inv 7"));
        EXPECT_EQ(model.rowCount(), 3);
        EXPECT_EQ(model.recordAt(0).id, c.next);
        // A reference into the stub wallet's book, not a copy, so the last check of the loop sees
        // what was stored later. No record was put at forms[4] before, hence exactly one entry
        // here.
        const std::map<std::string, std::string>& stored = f.wallet->book.at(Dest(forms[4])).data;
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.begin()->first, "rr" + std::to_string(c.next));
        EXPECT_EQ(ParseRequestRecord(stored.begin()->second).id, c.next);
        EXPECT_EQ(ParseRequestRecord(stored.begin()->second).recipient.message, "inv 7");
        if (c.next == 8) {
            // The first 24 digits are the 4-byte record version 1 and the 8-byte id 8, both
            // little-endian.
            EXPECT_EQ(HexStr(stored.at("rr8")).substr(0, 24), "010000000800000000000000");
        }
        for (const auto& [key, value] : c.extra)
            EXPECT_EQ(f.wallet->book.at(Dest(forms[3])).data.at(key), value) << key;

        // A refused store shows nothing but uses its id up.
        model.storeRequest(SendCoinsRecipient("not an address", "x", 0, ""));
        EXPECT_EQ(model.rowCount(), 3);
        model.storeRequest(SendCoinsRecipient(forms[4], "y", 0, ""));
        // In the first case the good request took 8, the refused one used up 9, and this one gets
        // 10. A gap in the ids is fine; a key used twice would overwrite a record.
        EXPECT_EQ(model.recordAt(0).id, c.next + 2);
        EXPECT_TRUE(stored.count("rr" + std::to_string(c.next + 2)));
    }
}

// A wallet file may name the largest id, in a key or in a good record:
// nothing can come after it, so a new request is refused, not wrapped.
TEST(RecentRequestsTest, NoIdLeftAfterTheLargest) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    const int64_t largest = std::numeric_limits<int64_t>::max();
    const std::string key = "rr" + std::to_string(largest);
    // The empty value is the damaged record, for which only the key names the id. One more than
    // the largest int64_t would overflow, so both cases have to be caught before the addition.
    const std::string cases[] = {"",
                                 SerializeRequestRecord(Record(largest, forms[0], "l", 0, "", 9))};
    for (const std::string& value : cases) {
        SCOPED_TRACE(value.empty() ? "in a damaged record's key" : "in a good record");
        WarningCapture capture;
        BookFixture f([&](BookWallet& w) { w.storeDestData(Dest(forms[0]), key, value); });
        RecentRequestsTableModel& model = *f.model->requestTableHandle();
        // Taken from the model and not fixed, since a readable record has a row and a damaged one
        // does not.
        const int rows = model.rowCount();
        // Drops what was logged while the wallet opened, so that the single warning counted below
        // is the refusal.
        capture.warnings.clear();
        model.storeRequest(SendCoinsRecipient(forms[4], "shop", 1, ""));
        EXPECT_EQ(model.rowCount(), rows);
        EXPECT_EQ(f.wallet->book.count(Dest(forms[4])), 0u);
        EXPECT_EQ(f.wallet->book.at(Dest(forms[0])).data.at(key), value);
        ASSERT_EQ(capture.warnings.size(), 1u);
        EXPECT_TRUE(capture.warnings[0].contains("no request id is left"));
    }
}

TEST(RecentRequestsTest, CellsHeaderAndSort) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    BookFixture f([&](BookWallet& w) {
        w.storeDestData(Dest(forms[0]), "rr1",
                        SerializeRequestRecord(Record(1, forms[0], "", 0, "", 100)));
        w.storeDestData(
            Dest(forms[1]), "rr2",
            SerializeRequestRecord(Record(2, forms[1], "Bread", 1234500000000, "m", 200)));
        w.storeDestData(Dest(forms[2]), "rr3",
                        SerializeRequestRecord(Record(3, forms[2], "apple", 7, "", 50)));
    });
    RecentRequestsTableModel& model = *f.model->requestTableHandle();
    // The dates are 200, 100 and 50 seconds for the ids 2, 1 and 3, so descending order gives 2,
    // 1, 3. The cell checks below rely on this order.
    model.sort(RecentRequestsTableModel::Date, Qt::DescendingOrder);
    const auto cell = [&](int row, int column, int role) {
        return model.index(row, column).data(role).toString();
    };
    // Newest first: Bread, the unlabelled one, apple.
    EXPECT_EQ(model.recordAt(0).id, 2);
    EXPECT_EQ(model.recordAt(2).id, 3);
    EXPECT_EQ(cell(1, 1, Qt::DisplayRole), "(no label)");
    EXPECT_EQ(cell(1, 2, Qt::DisplayRole), "(no message)");
    EXPECT_EQ(cell(1, 3, Qt::DisplayRole), "(no amount requested)");
    // The edit role gives the bare value where the display role gives a placeholder: an empty
    // text, or a zero amount with all decimals. Sorting and copying can then work without the
    // words in brackets.
    EXPECT_EQ(cell(1, 1, Qt::EditRole), "");
    EXPECT_EQ(cell(1, 3, Qt::EditRole), "0.00000000");
    // 1234500000000 in the smallest unit is 12345 coins. The displayed text groups the digits with
    // a thin space (U+2009), the edit text has none, so that it can be read back as a number.
    EXPECT_EQ(cell(0, 3, Qt::DisplayRole), QString("12") + QChar(0x2009) + "345.00000000");
    EXPECT_EQ(cell(0, 3, Qt::EditRole), "12345.00000000");
    EXPECT_EQ(model.index(0, 3).data(Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(cell(0, 0, Qt::DisplayRole),
              GUIUtil::dateTimeText(QDateTime::fromSecsSinceEpoch(200)));
    EXPECT_EQ(model.headerData(3, Qt::Horizontal, Qt::DisplayRole), "Requested (TARNV)");
    // The columns are 0 to 3, so section 4 must give no header, and neither must the vertical
    // side.
    EXPECT_FALSE(model.headerData(4, Qt::Horizontal, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.flags(model.index(0, 1)) & Qt::ItemIsEditable);
    // Labels compare by code unit: "Bread" before "apple".
    model.sort(RecentRequestsTableModel::Label, Qt::AscendingOrder);
    // The empty label sorts first; "B" (0x42) then comes before "a" (0x61). A comparison that
    // ignored case would swap the two.
    EXPECT_EQ(cell(0, 1, Qt::EditRole), "");
    EXPECT_EQ(cell(1, 1, Qt::EditRole), "Bread");
    EXPECT_EQ(cell(2, 1, Qt::EditRole), "apple");
    model.sort(RecentRequestsTableModel::Label, Qt::DescendingOrder);
    EXPECT_EQ(cell(0, 1, Qt::EditRole), "apple");
    // The unit follows the options.
    QSignalSpy header(&model, &QAbstractItemModel::headerDataChanged);
    f.options.storeDisplayUnit(3);
    EXPECT_EQ(header.count(), 1);
    EXPECT_EQ(model.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(),
              "Requested (" + PelmintUnits::unitShortLabel(3).toStdString() + ")");
}

// A new request is dated by the model's clock: stored as its Unix seconds,
// shown in local time, and newest first across a year's end.
TEST(RecentRequestsTest, NewRequestsAreDatedByTheClock) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    const uint32_t year_end = 1830297599;  // 2027-12-31 23:59:59 UTC
    BookFixture f([&](BookWallet& w) {
        w.storeDestData(Dest(forms[0]), "rr1",
                        SerializeRequestRecord(Record(1, forms[0], "old", 0, "", year_end)));
    });
    RecentRequestsTableModel& model = *f.model->requestTableHandle();
    const QDateTime now = QDateTime(QDate(2028, 1, 1), QTime(0, 0), Qt::UTC);
    // The lambda refers to the local date, so each request made here gets exactly that time and
    // the test does not depend on the real clock.
    model.setClock([&] { return now; });
    model.storeRequest(SendCoinsRecipient(forms[1], "new", 0, ""));
    ASSERT_EQ(model.rowCount(), 2);
    const RecentRequestRecord stored =
        ParseRequestRecord(f.wallet->book.at(Dest(forms[1])).data.at("rr2"));
    // Midnight on 2028-01-01 UTC is 1830297600, one second after the old record. The new one has
    // key rr2 because the stored record has id 1.
    EXPECT_EQ(stored.date.toSecsSinceEpoch(), year_end + 1);
    EXPECT_EQ(model.index(0, 0).data(Qt::DisplayRole).toString(),
              GUIUtil::dateTimeText(now.toLocalTime()));
    // Both directions are tried, since one alone could match by the order of insertion. The two
    // dates lie one second apart but in different years, so an order by month or day alone would
    // put January before December.
    for (const auto& [order, first] :
         {std::pair{Qt::DescendingOrder, "new"}, std::pair{Qt::AscendingOrder, "old"}}) {
        model.sort(RecentRequestsTableModel::Date, order);
        EXPECT_EQ(model.index(0, 1).data(Qt::EditRole).toString(), first);
    }
}

TEST(RecentRequestsTest, RemoveRowsErasesRecords) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    BookFixture f([&](BookWallet& w) {
        // Ids 1 to 5 with dates 0 to 40 seconds, each at an address of its own, so that the
        // address and the id together name one record in the wallet.
        for (int i = 0; i < 5; ++i) {
            w.storeDestData(Dest(forms[i]), "rr" + std::to_string(i + 1),
                            SerializeRequestRecord(Record(i + 1, forms[i], "", 0, "", 10 * i)));
        }
    });
    RecentRequestsTableModel& model = *f.model->requestTableHandle();
    QAbstractItemModelTester tester(&model);
    // An empty range, a row before the first, and a range that starts at the last of five rows but
    // runs one past it. Each is refused as a whole: the five stored keys are still there
    // afterwards.
    for (auto [row, count] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 1}, {4, 2}}) {
        EXPECT_FALSE(model.removeRows(row, count));
    }
    EXPECT_EQ(f.wallet->DataKeys().size(), 5u);
    // The ids are read from the rows before the removal, so the checks hold whichever way the
    // model is sorted.
    const int64_t first = model.recordAt(0).id;
    const int64_t last = model.recordAt(4).id;
    EXPECT_TRUE(model.removeRows(1, 3));
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(f.wallet->DataKeys().size(), 2u);
    // The rows left are the records left.
    EXPECT_EQ(model.recordAt(0).id, first);
    EXPECT_EQ(model.recordAt(1).id, last);
    // Looks each remaining row up in the wallet by its own address and id. Matching counts alone
    // would not show that the erased records were those of the removed rows.
    for (int row = 0; row < 2; ++row)
        EXPECT_TRUE(f.wallet->book.at(Dest(model.recordAt(row).recipient.address))
                        .data.count("rr" + std::to_string(model.recordAt(row).id)));

    // The second erase fails: the first record's row goes with it, the
    // other stays, and the call says it failed.
    model.storeRequest(SendCoinsRecipient(forms[5], "", 0, ""));
    ASSERT_EQ(model.rowCount(), 3);
    // The stub lets one more erase succeed and fails the ones after it. Of the three rows the
    // first goes, so the former row 1 must now be row 0, and rows and stored keys are two each.
    f.wallet->erases_left = 1;
    const int64_t second = model.recordAt(1).id;
    EXPECT_FALSE(model.removeRows(0, 3));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.recordAt(0).id, second);
    EXPECT_EQ(f.wallet->DataKeys().size(), 2u);
}

// --- QR codes ---

// Columns of the image that hold a dark pixel.
std::pair<int, int> DarkColumns(const QImage& image) {
    // The start values lie outside the image on either side, so an image without dark pixels gives
    // {width, -1} and fails the margin checks that use the result.
    int first = image.width();
    int last = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

// Returns what an outside reader finds in the image file. A missing or hanging program gives a
// text in angle brackets instead, so the caller's comparison fails and shows the reason. The
// reader prints the bare content with a line end, which is trimmed off.
QString ZbarRead(const QString& path) {
    const QString zbar = QStandardPaths::findExecutable("zbarimg");
    if (zbar.isEmpty()) return "<no zbarimg>";
    QProcess process;
    process.start(zbar, {"--raw", "-q", path});
    if (!process.waitForFinished(20000)) return "<zbarimg hung>";
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

TEST(QRImageWidgetTest, LimitsSizesAndSaving) {
    QRImageWidget widget;
    EXPECT_FALSE(widget.showQrForUri(""));
    EXPECT_TRUE(widget.currentImage().isNull());
    // "tarnvale:" has 9 characters, so 246 more make 255, the longest text accepted. One character
    // more is refused, and the refusal must also clear the image that was shown before.
    const QString longest = "tarnvale:" + QString(246, 'a');
    ASSERT_EQ(longest.size(), 255);
    EXPECT_TRUE(widget.showQrForUri(longest, "caption"));
    EXPECT_EQ(widget.currentImage().size(), QSize(340, 340));
    EXPECT_FALSE(widget.showQrForUri(longest + "a", "caption"));
    EXPECT_EQ(widget.text(), "Resulting URI too long, try to reduce the text for label / message.");
    EXPECT_TRUE(widget.currentImage().isNull());

    // Without a caption the whole code is on the 300-pixel image: its quiet
    // zone shows on both sides (at x 20 the right edge was cut off).
    ASSERT_TRUE(widget.showQrForUri("tarnvale:abc"));
    const QImage bare = widget.currentImage();
    ASSERT_EQ(bare.size(), QSize(300, 300));
    const auto [first, last] = DarkColumns(bare);
    EXPECT_GT(first, 5);
    EXPECT_LT(last, 294);
    // Both margins may differ by 2 pixels at most: with the first dark column at 20, the last must
    // lie between 277 and 281.
    EXPECT_NEAR(first, 299 - last, 2);

    // Saved whole, and read back by a QR reader.
    QTemporaryDir dir;
    ASSERT_TRUE(widget.showQrForUri("tarnvale:abc?label=x", "abc"));
    const QString path = dir.filePath("code.png");
    ASSERT_TRUE(widget.saveImageTo(path));
    EXPECT_EQ(QImage(path).size(), QSize(340, 340));
    EXPECT_EQ(ZbarRead(path), "tarnvale:abc?label=x");

    // A failed save keeps the old file and leaves nothing beside it; the
    // user is told.
    std::vector<BoxAnswers::Seen> seen;
    {
        // 64 bytes are less than the image needs, so the write starts and then fails part of the
        // way, which is the case where an old file could be lost.
        const ScopedFileSizeLimit limit(64);
        // Set up before saveImage, which does not return until its file dialog is closed. It
        // enters the path of the file saved above, so the failing save aims at an existing file.
        ModalAnswer save([path](QWidget* modal) { qttest::TypeIntoFileDialog(modal, path); });
        BoxAnswers boxes({QMessageBox::Yes});
        widget.saveImage();
        EXPECT_TRUE(save.Answered());
        seen = boxes.seen;
    }
    ASSERT_FALSE(seen.empty());
    // Only the last box is checked, because a question about the existing file may come before the
    // error.
    EXPECT_EQ(seen.back().title, "Save QR Code");
    EXPECT_EQ(seen.back().icon, QMessageBox::Critical);
    EXPECT_EQ(QImage(path).size(), QSize(340, 340));
    // Hidden files are listed too, so a temporary file left by the failed save would show up here.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"code.png"});
}

// --- Request dialog and receive page ---

TEST(ReceiveRequestDialogTest, RowsTitleAndLongUri) {
    const ScopedNetwork regtest("regtest");
    const QString address = AddressTextsOfEveryForm()[2];
    BookFixture f;
    ReceiveRequestDialog dialog;
    dialog.attachWalletModel(f.model.get());
    dialog.showRequest(SendCoinsRecipient(address, "shop", 150000000, "inv 7"));
    Ui::ReceiveRequestDialog& ui = dialog.form();
    EXPECT_EQ(dialog.windowTitle(), "Request payment to shop");
    // The URI carries the address in upper case, while the address row below keeps it as given.
    // The amount has all eight decimals and the space in the message becomes %20.
    const QString uri =
        "tarnvale:" + address.toUpper() + "?amount=1.50000000&label=shop&message=inv%207";
    // The link target holds the URI as it is, but the visible text is escaped, as its "&" would
    // otherwise be read as markup.
    EXPECT_EQ(ui.uri_content->text(),
              "<a href=\"" + uri + "\">" + GUIUtil::escapeHtml(uri) + "</a>");
    EXPECT_EQ(ui.address_content->text(), address);
    EXPECT_EQ(ui.amount_content->text(), "1.50000000 TARNV");
    EXPECT_EQ(ui.label_content->text(), "shop");
    EXPECT_EQ(ui.message_content->text(), "inv 7");
    EXPECT_EQ(ui.wallet_content->text(), "w");
    EXPECT_TRUE(ui.btnSaveAs->isEnabled());
    ASSERT_TRUE(ActivateWindow(dialog));
    EXPECT_TRUE(GuiShot(dialog, "receive-request"));
    QTest::mouseClick(ui.btnCopyURI, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), uri);
    QTest::mouseClick(ui.btnCopyAddress, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), address);
    f.options.storeDisplayUnit(3);
    // The open dialog follows the unit change without a new request: the same 150000000 now reads
    // as a whole number in groups of three digits.
    EXPECT_EQ(ui.amount_content->text(), "150" + QString(QChar(0x2009)) + "000" + QChar(0x2009) +
                                             "000 " + PelmintUnits::unitShortLabel(3));

    // Nothing but the address, and a text too long for a code.
    f.wallet->display_name = "";
    ReceiveRequestDialog bare;
    bare.attachWalletModel(f.model.get());
    bare.showRequest(SendCoinsRecipient(address, "", 0, QString(256, 'm')));
    // The window has to be on screen before the isVisible checks: children of a hidden window are
    // never visible, so the hidden rows would pass for the wrong reason.
    ASSERT_TRUE(ActivateWindow(bare));
    EXPECT_EQ(bare.windowTitle(), "Request payment to " + address);
    EXPECT_FALSE(bare.form().btnSaveAs->isEnabled());
    EXPECT_EQ(bare.form().qr_code->text(),
              "Resulting URI too long, try to reduce the text for label / message.");
    EXPECT_FALSE(bare.form().amount_content->isVisible());
    EXPECT_FALSE(bare.form().label_content->isVisible());
    EXPECT_FALSE(bare.form().wallet_content->isVisible());
    EXPECT_TRUE(bare.form().message_content->isVisible());
}

// Members go in reverse order: the page before the wallet and model it is attached to, and the
// network last, after everything that reads or writes addresses.
class ReceivePageTest : public ::testing::Test {
protected:
    const ScopedNetwork regtest{"regtest"};
    std::unique_ptr<BookFixture> f;
    std::unique_ptr<ReceiveCoinsDialog> page;

    void Open(OutputType default_type) {
        // The old page goes first, because replacing the fixture destroys the model that page is
        // attached to. Each call therefore starts with a new wallet, and settings made on the stub
        // before it are gone.
        page.reset();
        f = std::make_unique<BookFixture>(
            [default_type](BookWallet& w) { w.default_type = default_type; });
        page = std::make_unique<ReceiveCoinsDialog>(nullptr);
        page->attachWalletModel(f->model.get());
        ASSERT_TRUE(ActivateWindow(*page));
    }
    Ui::ReceiveCoinsDialog& ui() { return page->form(); }
    // Creates a request; returns the boxes shown.
    std::vector<BoxAnswers::Seen> Create(const QString& label, const char* amount,
                                         const QString& message) {
        // The keys add to what the fields already hold, so a caller that checks the values needs a
        // cleared form; an empty text types nothing.
        QTest::keyClicks(ui().reqLabel, label);
        QTest::keyClicks(ui().reqAmount->spinBox(), amount);
        QTest::keyClicks(ui().reqMessage, message);
        // Has to be alive during the click to see the boxes it brings up. No answers are given, as
        // the boxes expected here only tell something.
        BoxAnswers boxes({});
        QTest::mouseClick(ui().receiveButton, Qt::LeftButton);
        // Lets the event loop run before the results are read, so that work the click has queued
        // is done when the caller looks for dialogs.
        QTest::qWait(20);
        BookFixture::Deliver();
        return boxes.seen;
    }
    std::vector<ReceiveRequestDialog*> Dialogs() {
        std::vector<ReceiveRequestDialog*> out;
        // A closed dialog can remain a child of the page until it is deleted, so only the visible
        // ones count as open.
        for (auto* d : page->findChildren<ReceiveRequestDialog*>())
            if (d->isVisible()) out.push_back(d);
        return out;
    }
    void CloseDialogs() {
        for (auto* d : Dialogs()) d->close();
        // Carries out the pending deferred deletions now, which otherwise wait for an event loop,
        // so that no closed dialog is left over for the next step.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(ReceivePageTest, AddressKindByDefaultAndBoxes) {
    struct Row {
        const char* what;
        OutputType default_type;
        const char* click;  // "bech32", "mweb", "both", "" or "untick"
        OutputType made;
    };
    // An unticked bech32 box does not name one kind: it gives P2SH_SEGWIT when the wallet's
    // default is bech32, but LEGACY when that is the default. Ticking a box overrides the default,
    // and when both are clicked the later one wins.
    const std::vector<Row> rows = {
        {"bech32 default", OutputType::BECH32, "", OutputType::BECH32},
        {"bech32 unticked", OutputType::BECH32, "untick", OutputType::P2SH_SEGWIT},
        {"MWEB box", OutputType::BECH32, "mweb", OutputType::MWEB},
        {"legacy default", OutputType::LEGACY, "", OutputType::LEGACY},
        {"legacy, bech32 ticked", OutputType::LEGACY, "bech32", OutputType::BECH32},
        {"MWEB then bech32", OutputType::LEGACY, "both", OutputType::BECH32},
    };
    for (const Row& row : rows) {
        Open(row.default_type);
        EXPECT_EQ(ui().useBech32->isChecked(), row.default_type == OutputType::BECH32);
        // Made a std::string so that the comparisons below look at the characters; comparing the
        // char pointers would not.
        const std::string click = row.click;
        if (click == "untick" || click == "bech32")
            QTest::mouseClick(ui().useBech32, Qt::LeftButton);
        // For "both" the MWEB box must be clicked before the bech32 one, as the row expects the
        // later click to untick the earlier box.
        if (click == "mweb" || click == "both") QTest::mouseClick(ui().useMWEB, Qt::LeftButton);
        if (click == "both") QTest::mouseClick(ui().useBech32, Qt::LeftButton);
        EXPECT_FALSE(ui().useBech32->isChecked() && ui().useMWEB->isChecked()) << row.what;
        EXPECT_TRUE(Create("l", "", "").empty()) << row.what;
        ASSERT_EQ(Dialogs().size(), 1u) << row.what;
        const CTxDestination made = Dest(Dialogs()[0]->form().address_content->text());
        const CTxDestination expected = f->wallet->MakeDestination(row.made);
        // Compares which alternative of the destination variant is held, so the kind of address is
        // checked and not its bytes.
        EXPECT_EQ(made.index(), expected.index()) << row.what;
        CloseDialogs();
    }
}

TEST_F(ReceivePageTest, RequestHistoryAndForm) {
    Open(OutputType::BECH32);
    EXPECT_TRUE(GuiShot(*page, "receive-page-empty"));
    // The amount is typed with a comma, which must be read as the decimal sign: the dialog below
    // shows 1.50000000.
    ASSERT_TRUE(Create("shop", "1,5", "inv 7").empty());
    // The form is cleared, the request is in the history and its dialog open.
    EXPECT_EQ(ui().reqLabel->text(), "");
    EXPECT_EQ(ui().reqMessage->text(), "");
    EXPECT_EQ(ui().reqAmount->value(), 0);
    ASSERT_EQ(Dialogs().size(), 1u);
    ReceiveRequestDialog* dialog = Dialogs()[0];
    EXPECT_EQ(dialog->windowTitle(), "Request payment to shop");
    EXPECT_EQ(dialog->form().amount_content->text(), "1.50000000 TARNV");
    CloseDialogs();
    QTableView* view = ui().recentRequestsView;
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(view->model()->index(0, 1).data(), "shop");
    const QString address = f->model->requestTableHandle()->recordAt(0).recipient.address;
    // Creating the request must also put the label into the address book, not only into the
    // history.
    EXPECT_EQ(f->model->addressTableHandle()->labelOf(address), "shop");

    // The second request has neither label nor amount. Newest first, the history then reads
    // "third", the empty one, "shop".
    ASSERT_TRUE(Create("", "", "").empty());
    ASSERT_TRUE(Create("third", "2", "").empty());
    CloseDialogs();
    ASSERT_EQ(view->model()->rowCount(), 3);
    EXPECT_TRUE(GuiShot(*page, "receive-page"));

    // Nothing selected: no menu, no buttons.
    EXPECT_FALSE(ui().showRequestButton->isEnabled());
    // Copy amount of the request without amount: a formatted zero.
    const int no_amount =
        view->model()->index(1, 1).data(Qt::EditRole).toString().isEmpty() ? 1 : -1;
    // Makes sure that row 1 is the unlabelled request before the next steps rely on it, and stops
    // the test if the order is different.
    ASSERT_EQ(no_amount, 1);
    view->selectRow(1);
    EXPECT_TRUE(ui().showRequestButton->isEnabled());
    // Triggers the action by its text without opening the menu, which would block the test. The
    // selected row decides what is copied.
    for (QAction* action : page->contextMenu()->actions()) {
        if (action->text() == "Copy amount") action->trigger();
    }
    EXPECT_EQ(QApplication::clipboard()->text(), "0.00000000");
    // Row 0 is the newest request, "third". Its URI has the bech32 address in upper case, hence
    // the upper-case prefix.
    view->selectRow(0);
    for (QAction* action : page->contextMenu()->actions()) {
        if (action->text() == "Copy URI") action->trigger();
    }
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith("tarnvale:RTARNV1"));

    // Three rows: Show opens three dialogs, Remove removes three records.
    view->selectAll();
    QTest::mouseClick(ui().showRequestButton, Qt::LeftButton);
    EXPECT_EQ(Dialogs().size(), 3u);
    CloseDialogs();
    QTest::mouseClick(ui().removeRequestButton, Qt::LeftButton);
    EXPECT_EQ(view->model()->rowCount(), 0);
    // The records must be gone from the wallet as well: empty rows alone would let the requests
    // come back when it is opened again.
    EXPECT_TRUE(f->wallet->DataKeys().empty());

    // Escape clears the form and closes nothing.
    QTest::keyClicks(ui().reqLabel, "half typed");
    QTest::keyClick(ui().reqLabel, Qt::Key_Escape);
    EXPECT_EQ(ui().reqLabel->text(), "");
    EXPECT_TRUE(page->isVisible());
}

TEST_F(ReceivePageTest, FailuresAndAvailability) {
    Open(OutputType::BECH32);
    // Locked, no keys left, unlock cancelled.
    f->wallet->encrypted = true;
    f->wallet->locked = true;
    // With the wallet still locked the request ends in one error box. It must clear the form and
    // open no dialog, just as a request that succeeds clears it.
    auto seen = Create("l", "1", "m");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Could not unlock wallet.");
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(ui().reqLabel->text(), "");
    EXPECT_TRUE(Dialogs().empty());
    f->wallet->locked = false;

    f->wallet->no_keys = {OutputType::MWEB, OutputType::LEGACY};
    // One click serves both of the following requests: the box stays ticked after a failure, so
    // the second one asks for an MWEB address again.
    QTest::mouseClick(ui().useMWEB, Qt::LeftButton);
    seen = Create("l", "", "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Could not generate new mweb address.\nTry upgrading your wallet.");
    // The wallet's reason, when it gives one, in place of the advice; only
    // for MWEB, the other kinds keep their one line.
    f->wallet->no_key_reason = "Error: no seed";
    seen = Create("l", "", "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Could not generate new mweb address.\nError: no seed");
    Open(OutputType::LEGACY);
    // Open has made a new stub wallet, so the missing keys and the reason must be set again. The
    // legacy message must not contain the reason although the wallet gives one.
    f->wallet->no_keys = {OutputType::LEGACY};
    f->wallet->no_key_reason = "Error: no seed";
    seen = Create("l", "", "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Could not generate new legacy address.");
    EXPECT_TRUE(f->model->requestTableHandle()->rowCount() == 0);

    // A wallet that cannot give addresses: the button is off and follows.
    f->wallet->can_provide = false;
    Open(OutputType::BECH32);
    f->wallet->can_provide = false;
    // Attaching the model again makes the page read the changed setting; the page made by Open had
    // already read the earlier one.
    page->attachWalletModel(f->model.get());
    EXPECT_FALSE(ui().receiveButton->isEnabled());
    f->wallet->can_provide = true;
    // Changing the stub's field tells nobody, so the test sends the signal itself. The button must
    // follow it without the model being attached anew.
    Q_EMIT f->model->canGetAddressesChanged();
    EXPECT_TRUE(ui().receiveButton->isEnabled());
}

}  // namespace
