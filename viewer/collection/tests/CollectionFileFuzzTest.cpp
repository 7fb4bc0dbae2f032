// Mutation fuzzing of the collection-file reader: a valid file is damaged at
// random (bit flips, overwritten length fields, cuts, insertions, spliced
// records) and read the way the import reads it. Every run must end in a
// record, the end or "damaged" without reading past the data, inflating past
// a length header or crashing (AddressSanitizer builds check the memory).
// QIV_FUZZ_RUNS sets the number of runs (short by default; the fuzz target of
// bench/ runs 100000), QIV_FUZZ_SEED the first seed.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <random>

#include "collection/CollectionFile.h"
#include "collection/QivDatabase.h"

namespace {

QByteArray validFile()
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    qivfile::RecordWriter writer(&buffer);
    QJsonObject info{{"WHEN", "20240101-100000000"}, {"FOLDER", "scan_F_01.01.2024-10.00.00"}, {"NAME", "F"},
                     {"SERIAL", "F1"}, {"CLOSED", 1}, {"DISTANCE", 1.5}, {"SPEED", 0}, {"SIDES", 2}};
    writer.writeRecord(qivfile::TagInfo, qivfile::InfoName, QJsonDocument(info).toJson());
    auto file = [&](const QString& tag, const QString& name, const QByteArray& content) {
        QBuffer source;
        source.setData(content);
        source.open(QIODevice::ReadOnly);
        bool readFailed = false;
        writer.writeCompressed(tag, name, &source, -1, readFailed);
    };
    QByteArray mesh;
    for (int i = 0; i < 3000; ++i)
        mesh += QByteArray("v ") + QByteArray::number(i % 97) + " 0 1\n";
    file(qivfile::TagFile, "scan_F_01.01.2024-10.00.00/output/mesh.obj", mesh);
    file(qivfile::TagFile, "scan_F_01.01.2024-10.00.00/output/empty.bin", QByteArray());
    QByteArray noise(5000, '\0');
    std::mt19937 r(1);
    for (char& c : noise)
        c = char(r());
    file(qivfile::TagFile, "scan_F_01.01.2024-10.00.00/input/noise.bin", noise);
    file(qivfile::TagServiceFile, "42/common/commonconfig.ini", "[General]\nLanguage=en\n");
    return buffer.data();
}

void mutate(QByteArray& data, std::mt19937& rng)
{
    auto pick = [&](int n) { return n > 0 ? int(rng() % unsigned(n)) : 0; };
    const int steps = 1 + pick(4);
    for (int s = 0; s < steps && !data.isEmpty(); ++s) {
        switch (pick(7)) {
        case 0: { // bit flip
            const int at = pick(data.size());
            data[at] = char(data.at(at) ^ char(1 << pick(8)));
            break;
        }
        case 1: { // a 32-bit field set to an interesting value
            static const quint32 values[] = {0, 1, 2, 3, 4, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x10000,
                                             0xFFFF0};
            const int at = pick(qMax(1, data.size() - 4));
            const quint32 v = values[pick(int(sizeof values / sizeof values[0]))];
            for (int i = 0; i < 4 && at + i < data.size(); ++i)
                data[at + i] = char(v >> (24 - 8 * i));
            break;
        }
        case 2: // cut
            data.truncate(pick(data.size()));
            break;
        case 3: // insert random bytes
            data.insert(pick(data.size()), QByteArray(1 + pick(16), char(rng())));
            break;
        case 4: { // splice a piece of the file somewhere else
            const int from = pick(data.size());
            const int len = 1 + pick(qMin(200, data.size() - from));
            data.insert(pick(data.size()), data.mid(from, len));
            break;
        }
        case 5: // remove a piece
            data.remove(pick(data.size()), 1 + pick(64));
            break;
        default: // overwrite one byte
            data[pick(data.size())] = char(rng());
            break;
        }
    }
}

// Reads every record the way the import does; returns the number of records read.
int readAll(const QByteArray& data)
{
    QBuffer device;
    device.setData(data);
    device.open(QIODevice::ReadOnly);
    qivfile::RecordReader reader(&device);
    int records = 0;
    for (;;) {
        QString tag;
        QString name;
        const auto status = reader.next(tag, name);
        if (status != qivfile::RecordReader::Record)
            break;
        EXPECT_LE(qint64(reader.payloadSize()), data.size() - reader.position());
        if (tag == qivfile::TagInfo && name == qivfile::InfoName) {
            QByteArray payload;
            if (!reader.readPayload(payload, qivfile::MaxInfoBytes))
                break;
            const QJsonObject o = QJsonDocument::fromJson(payload).object();
            QivDatabase::isSafeFolderName(o.value("FOLDER").toString());
        } else if (tag == qivfile::TagFile || tag == qivfile::TagServiceFile) {
            if (!qivfile::isSafeRelativePath(name, tag == qivfile::TagFile ? 2 : 1))
                break;
            QBuffer sink;
            sink.open(QIODevice::WriteOnly);
            bool writeFailed = false;
            // A small cap keeps every run short; larger claims fail before inflating.
            const bool ok = reader.inflatePayload(&sink, 1 << 20, writeFailed);
            quint32 header = 0;
            if (ok) {
                EXPECT_TRUE(reader.peekInflatedSize(header));
                EXPECT_EQ(qint64(header), sink.size());
            } else {
                EXPECT_LE(sink.size(), qint64(1) << 20);
                break;
            }
        } else {
            break;
        }
        ++records;
        EXPECT_LE(reader.position(), data.size());
    }
    return records;
}

int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

} // namespace

TEST(CollectionFileFuzz, TheValidFileReadsWhole)
{
    EXPECT_EQ(readAll(validFile()), 5);
}

TEST(CollectionFileFuzz, RandomMutationsNeverBreakTheReader)
{
    const QByteArray seedFile = validFile();
    const int runs = envInt("QIV_FUZZ_RUNS", 3000);
    const unsigned seed = unsigned(envInt("QIV_FUZZ_SEED", 20240101));
    int complete = 0;
    for (int run = 0; run < runs; ++run) {
        std::mt19937 rng(seed + unsigned(run));
        QByteArray data = seedFile;
        mutate(data, rng);
        complete += readAll(data) == 5;
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "run " << run << " (seed " << seed + unsigned(run) << ")";
            break;
        }
    }
    std::cout << "fuzz runs: " << runs << ", still read whole: " << complete << std::endl;
}
