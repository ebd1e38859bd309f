// CSVModelWriter: writes chosen columns of an item model to a comma-separated
// text file, one header line of titles, then one line per row under the
// root. Callers pass a filtering proxy so that exactly the shown rows, in
// their shown order, are written.
//
// Every field is quoted and a double quote inside it doubled; nothing else
// is escaped, so commas and line breaks stay inside their quotes.
//
// The file is never left half written: the text goes to a temporary file in
// the target's directory, which replaces the target only after every byte
// was written and flushed. On any failure the old file stays as it was.
//
// Not thread-safe; the model is read on the calling thread (the GUI thread
// for the GUI's models). The model is not owned and must outlive writeFile.
#ifndef TARNVALE_QT_CSVMODELWRITER_H
#define TARNVALE_QT_CSVMODELWRITER_H

#include <QList>
#include <QObject>
#include <QString>
#include <Qt>

class QAbstractItemModel;
class QTextStream;

class CSVModelWriter : public QObject {
    Q_OBJECT

public:
    struct Column {
        QString title;
        int column;
        int role;
    };

    explicit CSVModelWriter(const QString& filename, QObject* parent = nullptr);

    // Null writes the header line only.
    void setModel(const QAbstractItemModel* model);
    void addColumn(const QString& title, int column, int role = Qt::EditRole);

    // Returns: true when the whole file was written and moved into place;
    // false (the target untouched) when the temporary file could not be
    // made, written or renamed.
    [[nodiscard]] bool writeFile();

private:
    QString m_filename;
    const QAbstractItemModel* m_model{nullptr};
    QList<Column> m_columns;
};

// One field: a double quote, the value with each double quote doubled, a
// double quote.
void CsvWriteField(QTextStream& stream, const QString& value);

#endif  // TARNVALE_QT_CSVMODELWRITER_H
