// The CSV writer: the header and row lines, quoting, and a failed write that
// leaves the old file as it was and nothing beside it.
#include <gtest/gtest.h>
#include <qt/csvmodelwriter.h>
#include <qt/qt_test_support.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <memory>
#include <string>

namespace {

// An unreadable file gives a marker text rather than an empty string, so a file that was never
// written can't pass for one that was written empty.
QString Read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return QString::fromUtf8(file.readAll());
}

// Rows of (text, number) under the given texts.
std::unique_ptr<QStandardItemModel> TwoColumnModel(const QStringList& texts) {
    auto model = std::make_unique<QStandardItemModel>(texts.size(), 2);
    for (int row = 0; row < texts.size(); ++row) {
        model->setData(model->index(row, 0), texts[row], Qt::EditRole);
        // The number is ten times the row, so three texts give 0, 10 and 20, and a swapped or
        // repeated row shows in the expected lines.
        model->setData(model->index(row, 1), row * 10, Qt::EditRole);
    }
    return model;
}

TEST(CSVModelWriterTest, LinesAndQuoting) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto model = TwoColumnModel({"plain", "say \"hi\"", "a,b\nc"});
    struct Case {
        const char* what;
        bool with_model;
        bool with_columns;
        const char* expected;
    };
    // The header counts as a line even without columns: one header and three rows give four bare
    // line breaks in the second case. The first case shows that a missing model still leaves a
    // header and counts as success.
    const Case cases[] = {
        {"no model: the header only", false, true, "\"Label\",\"N\"\n"},
        {"no columns: empty lines", true, false, "\n\n\n\n"},
        {"3 rows: 4 lines, quotes doubled, commas and breaks kept", true, true,
         "\"Label\",\"N\"\n\"plain\",\"0\"\n\"say \"\"hi\"\"\",\"10\"\n\"a,b\nc\",\"20\"\n"},
    };
    for (const Case& c : cases) {
        // The cases share one path, so the second and third also replace the file that the case
        // before them wrote.
        const QString path = dir.filePath("out.csv");
        CSVModelWriter writer(path);
        if (c.with_model) writer.setModel(model.get());
        if (c.with_columns) {
            writer.addColumn("Label", 0, Qt::EditRole);
            writer.addColumn("N", 1, Qt::EditRole);
        }
        EXPECT_TRUE(writer.writeFile()) << c.what;
        EXPECT_EQ(Read(path), QString::fromUtf8(c.expected)) << c.what;
    }
}

TEST(CSVModelWriterTest, ValuesAsText) {
    QTemporaryDir dir;
    QStandardItemModel model(1, 3);
    model.setData(model.index(0, 0), true, Qt::EditRole);
    // The moment is given in UTC, so the expected text with its closing Z doesn't depend on the
    // time zone of the machine.
    model.setData(model.index(0, 1), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC),
                  Qt::EditRole);
    // Column 2 is left empty.
    CSVModelWriter writer(dir.filePath("v.csv"));
    writer.setModel(&model);
    writer.addColumn("B", 0, Qt::EditRole);
    writer.addColumn("D", 1, Qt::EditRole);
    writer.addColumn("E", 2, Qt::EditRole);
    ASSERT_TRUE(writer.writeFile());
    EXPECT_EQ(Read(dir.filePath("v.csv")),
              "\"B\",\"D\",\"E\"\n\"true\",\"2026-01-02T03:04:05.000Z\",\"\"\n");
}

TEST(CSVModelWriterTest, FailedWriteKeepsTheOldFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("book.csv");
    {
        // The inner scope closes the file, which puts its text on disk before the writer comes to
        // the same path.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old contents\n");
    }
    QStringList many;
    // With the header this makes 2298 bytes: 8 for the header line, 10 x 10, 90 x 11 and 100 x 12
    // for the rows. That is well past the limit of 256.
    for (int i = 0; i < 200; ++i) many << QString("label %1").arg(i);
    const auto model = TwoColumnModel(many);
    CSVModelWriter writer(path);
    writer.setModel(model.get());
    writer.addColumn("Label", 0);
    bool written = true;
    {
        // The new text is far longer than the limit; the old file is shorter.
        const ScopedFileSizeLimit limit(256);
        // The result is kept and judged after the scope ends, so a failure report isn't itself
        // written under the size limit.
        written = writer.writeFile();
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(Read(path), "old contents\n");
    // Hidden files are listed too, so a leftover temporary file with a leading dot would also be
    // found.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"book.csv"});

    // A folder that does not exist: false, nothing made.
    CSVModelWriter nowhere(dir.filePath("missing/x.csv"));
    // This writer has neither model nor columns, but the first test shows that this alone doesn't
    // make a write fail, so the false comes from the folder.
    EXPECT_FALSE(nowhere.writeFile());
    EXPECT_FALSE(QFile::exists(dir.filePath("missing/x.csv")));

    // Without the limit the same writer replaces the file whole.
    ASSERT_TRUE(writer.writeFile());
    EXPECT_TRUE(Read(path).startsWith("\"Label\"\n\"label 0\"\n"));
    EXPECT_TRUE(Read(path).endsWith("\"label 199\"\n"));
}

}  // namespace
