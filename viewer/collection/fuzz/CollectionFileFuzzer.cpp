// The collection file reader on any bytes. The records it accepts survive a
// write and a second read unchanged, skipping payloads walks the same records,
// and a payload it inflates equals what Qt's own qUncompress makes of it.

#include "collection/CollectionFile.h"

#include <QBuffer>
#include <QList>

#include <cstdlib>

namespace {

struct Entry
{
    QString tag, name;
    QByteArray payload;
    bool operator==(const Entry& o) const { return tag == o.tag && name == o.name && payload == o.payload; }
};

constexpr quint32 PayloadCap = 1 << 20;

// Every record up to the end or the first damage; false when damaged.
bool readAll(QIODevice* device, QList<Entry>& entries)
{
    qivfile::RecordReader reader(device);
    for (int i = 0; i < 4096; ++i) {
        Entry e;
        const qivfile::RecordReader::Status status = reader.next(e.tag, e.name);
        if (status == qivfile::RecordReader::End)
            return true;
        if (status == qivfile::RecordReader::Damaged)
            return false;
        if (!reader.readPayload(e.payload, PayloadCap))
            return false;
        entries.append(e);
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    QBuffer input(&bytes);
    input.open(QIODevice::ReadOnly);
    QList<Entry> entries;
    const bool whole = readAll(&input, entries);

    // What was read, written again, reads back the same.
    QByteArray copy;
    QBuffer output(&copy);
    output.open(QIODevice::WriteOnly);
    qivfile::RecordWriter writer(&output);
    for (const Entry& e : entries)
        if (!writer.writeRecord(e.tag, e.name, e.payload))
            std::abort();
    output.close();
    output.open(QIODevice::ReadOnly);
    QList<Entry> again;
    if (!readAll(&output, again) || again != entries)
        std::abort();
    if (whole && copy != bytes)
        std::abort(); // an undamaged file is exactly its records

    // Skipping the payloads (some after their length header) walks the same records.
    input.seek(0);
    {
        qivfile::RecordReader skipper(&input);
        for (int i = 0; i < 4096; ++i) {
            QString tag, name;
            const qivfile::RecordReader::Status status = skipper.next(tag, name);
            if (i < entries.size()) {
                if (status != qivfile::RecordReader::Record || tag != entries[i].tag || name != entries[i].name)
                    std::abort();
            } else {
                if (whole && status != qivfile::RecordReader::End)
                    std::abort();
                if (status != qivfile::RecordReader::Record)
                    break;
            }
            quint32 header = 0;
            if (i % 2)
                skipper.peekInflatedSize(header);
            if (!skipper.skipPayload())
                std::abort(); // next() made sure the payload is there
        }
    }

    // Inflation of each record against qUncompress.
    input.seek(0);
    qivfile::RecordReader reader(&input);
    for (const Entry& e : entries) {
        QString tag, name;
        if (reader.next(tag, name) != qivfile::RecordReader::Record || tag != e.tag || name != e.name)
            std::abort();
        QByteArray content;
        QBuffer sink(&content);
        sink.open(QIODevice::WriteOnly);
        bool writeFailed = false;
        if (!reader.inflatePayload(&sink, PayloadCap, writeFailed)) {
            if (writeFailed)
                std::abort();
            break; // the reader stops at a damaged payload
        }
        if (content != qUncompress(e.payload))
            std::abort();
    }
    return 0;
}
