/*
 * Builds the process-wide settings and hands out one shared object holding them. Construction does
 * the work in dependent steps: it reads the deployment values and the storage secret, composes the
 * service URLs from them, picks the language, derives the education paths from that language and
 * prints the outcome. The settings files are opened afresh by each function that needs them. The
 * global message strings are separate: retranslate_common_strings() fills them and needs no
 * settings object.
 */
#include "core/CommonConfig.h"

#include "core/SettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <iostream>

#include <sys/stat.h>

// These hold finished text, so a change of language reaches them only when
// retranslate_common_strings() runs again.
QString msg_Warning, msg_Error, msg_Information;
QString txt_Yes, txt_No, txt_OK, txt_Cancel, txt_Exit, txt_Continue, txt_Reuse, txt_New;
QString wrn_DeviceCannotOpen, wrn_NoCOMTT, err_noRotateCorrectTT, err_nonSingApp, err_notPossibleToCreateDataFolder,
    warn_msg_wmp, warn_msg_cpu, warn_msg_system_mem, warn_msg_free_hd_space, err_XMLDataCorrupted, err_msg_gc,
    warn_msg_gc_opencl, err_UsupportedUSBSpeed;
QString uploadNetworkError, uploadServerError, uploadUnknowError;

namespace {

// Ends in a slash, because callers append relative paths directly. The folder is not created here.
QString dataRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Mardoxa/QIV/");
}

std::ostream& operator<<(std::ostream& os, const QString& s)
{
    // The temporary byte array lives until the end of the full expression, so the pointer is valid
    // while the stream copies from it.
    return os << s.toUtf8().constData();
}

} // namespace

QString CCommonConfig::commonConfigPath()
{
    return dataRoot() + QStringLiteral("common/commonconfig.ini");
}

QString CCommonConfig::installConfigPath()
{
    // Resolved against the working directory at the moment of the call, so the result depends on
    // where the process was started or has moved to.
    return QDir::currentPath() + QStringLiteral("/config.ini");
}

// The storage secret lives apart from the other settings, in a file only its
// owner may read (the stand-in for the platform's protected key store).
QString CCommonConfig::keyStorePath()
{
    return dataRoot() + QStringLiteral("common/keystore.ini");
}

CCommonConfig::CCommonConfig()
    : m_language(QStringLiteral("en"))
{
    url_support = QStringLiteral("software/mardoxa/qiv/support/");
    qiv_download_name = QStringLiteral("QIV.dmg");
    ini_name = QStringLiteral("setup_mac.ini");
    build_identifier = QStringLiteral("(I)");
    // Must run before url_base is composed: bucket_name and url_host are empty until then, and the
    // later URLs are built on url_base.
    readDeploymentSettings();

    url_base = QStringLiteral("https://") + bucket_name + QStringLiteral(".") + url_host + QStringLiteral("/");
    url_education_path = url_base + QStringLiteral("software/mardoxa/qiv/education/");
    education_download_folder = dataRoot() + QStringLiteral("scan/") + QStringLiteral("education/");
    url_sw_version = url_base + QStringLiteral("software/mardoxa/qiv/");

    {
        // The common file wins if it decodes and has a "Language" key; otherwise the install file
        // is tried under the same conditions, and failing both "en" stays. Presence decides, not
        // content: an empty value in the common file still keeps the install file from being
        // consulted.
        QSettings common(commonConfigPath(), QSettings::IniFormat);
        const bool commonDecodes = qiv::settingsDecode(common);
        if (commonDecodes && common.contains(QStringLiteral("Language"))) {
            m_language = common.value(QStringLiteral("Language"), m_language).toString();
        } else {
            QSettings install(installConfigPath(), QSettings::IniFormat);
            if (qiv::settingsDecode(install) && install.contains(QStringLiteral("Language")))
                m_language = install.value(QStringLiteral("Language"), m_language).toString();
        }
    }

    // Education content is keyed by a two-letter code, while m_language keeps the full value.
    // "en_US" has 5 characters and is cut to "en", so the English-only warning stays off; "de" is
    // left as it is and turns the warning on.
    QString lang2 = m_language;
    if (lang2.size() >= 3) {
        lang2 = lang2.left(2);
        std::cout << "changing education language to: " << lang2 << std::endl;
    }
    url_education_path += lang2 + QStringLiteral("/");
    url_education_files = url_education_path + QStringLiteral("files.txt");
    education_download_folder += lang2 + QStringLiteral("/");
    enable_warn_english_only = lang2 != QStringLiteral("en");
    // Still inside the constructor, so print() must use its own members; calling GetCommonConfig()
    // from there would re-enter the initialisation of its static object.
    print();
}

void CCommonConfig::readDeploymentSettings()
{
    // Deployment values: group "Deployment" of commonconfig.ini. No built-in values.
    QSettings common(commonConfigPath(), QSettings::IniFormat);
    // Leaves every deployment value empty, and the secret too, since the key store is not
    // consulted after this return.
    if (!qiv::settingsDecode(common))
        return;
    common.beginGroup(QStringLiteral("Deployment"));
    bucket_name = common.value(QStringLiteral("bucket_name")).toString();
    url_host = common.value(QStringLiteral("url_host")).toString();
    region = common.value(QStringLiteral("region")).toString();
    access_key_id = common.value(QStringLiteral("access_key_id")).toString();
    email_qiv = common.value(QStringLiteral("email_qiv")).toString();
    email_qiv_tier = common.value(QStringLiteral("email_qiv_tier")).toString();
    link_info = common.value(QStringLiteral("link_info")).toString();
    common.endGroup();

    // Must start false: keyStoreValue() sets the flag on refusal but does not clear it otherwise,
    // so a missing key store gives an empty secret without the message below.
    bool exposed = false;
    secret_access_key = keyStoreValue(QStringLiteral("secret_access_key"), &exposed);
    if (exposed)
        std::cerr << "key store is readable by others; ignored (chmod 600 it)" << std::endl;
}

QString CCommonConfig::keyStoreValue(const QString& key, bool* exposed)
{
    const QByteArray keyPath = QFile::encodeName(keyStorePath());
    struct stat st {};
    // A path that cannot be examined yields an empty value and leaves *exposed alone. stat()
    // follows symbolic links, so the mode tested below is that of the link's target.
    if (::stat(keyPath.constData(), &st) != 0)
        return QString();
    // Any group or other permission bit refuses the file, not just the read bits. Mode 0600
    // passes; 0640 leaves 040 after the mask and is refused before the contents are parsed.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        if (exposed)
            *exposed = true;
        return QString();
    }
    QSettings keys(keyStorePath(), QSettings::IniFormat);
    return qiv::settingsDecode(keys) ? keys.value(key).toString() : QString();
}

bool CCommonConfig::allowCpuOpenClDevices()
{
    QSettings common(commonConfigPath(), QSettings::IniFormat);
    // False when the file does not decode or the key is absent, so processor devices need an
    // explicit opt-in.
    return qiv::settingsDecode(common) && common.value(QStringLiteral("gpu_allow_cpu"), false).toBool();
}

void CCommonConfig::setLanguage(const QString& language)
{
    // Set before the file is touched, so the running process uses the new language even if the
    // file cannot be decoded and is left unwritten. The education paths keep the values the
    // constructor derived.
    m_language = language;
    QSettings common(commonConfigPath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(common))
        return;
    common.setValue(QStringLiteral("Language"), language);
    common.sync();
}

QString CCommonConfig::countryName() const
{
    // An unlisted number is logged and named "Unknown" rather than treated as an error.
    switch (country) {
    case 1: return QStringLiteral("International");
    case 0: return QStringLiteral("China");
    default:
        std::cout << "unhandled country: " << country << std::endl;
        return QStringLiteral("Unknown");
    }
}

void CCommonConfig::print() const
{
    // The list is kept by hand, so a new field appears only when added here. Keep access_key_id
    // and secret_access_key out: this output is printed on construction.
    std::cout << "INSTALL_CONFIG_FILE: " << installConfigPath() << '\n'
              << "COMMON_CONFIG_FILE : " << commonConfigPath() << '\n'
              << "country                  : " << countryName() << '\n'
              << "build_identifier         : " << build_identifier << '\n'
              << "language                 : " << m_language << '\n'
              << "enable_facebook          : " << int(enable_facebook) << '\n'
              << "enable_p3din             : " << int(enable_p3din) << '\n'
              << "enable_warn_english_only : " << int(enable_warn_english_only) << '\n'
              << "enable_version_info_only : " << int(enable_version_info_only) << '\n'
              << "enable_sms_service       : " << int(enable_sms_service) << '\n'
              << "bucket_name              : " << bucket_name << '\n'
              << "url_host                 : " << url_host << '\n'
              << "url_base                 : " << url_base << '\n'
              << "url_education_path       : " << url_education_path << '\n'
              << "url_education_files      : " << url_education_files << '\n'
              << "education_download_folder: " << education_download_folder << '\n'
              << "url_support              : " << url_support << '\n'
              << "url_sw_version           : " << url_sw_version << '\n'
              << "region                   : " << region << '\n'
              << "qiv_download_name        : " << qiv_download_name << '\n'
              << "ini_name                 : " << ini_name << '\n'
              << "email_qiv                : " << email_qiv << '\n'
              << "email_qiv_tier           : " << email_qiv_tier << std::endl;
}

CCommonConfig* GetCommonConfig()
{
    // C++ initialises a local static once even when several threads arrive together; the others
    // wait for the constructor, including its file reads. The object belongs to this function, so
    // callers must not delete the pointer.
    static CCommonConfig config;
    return &config;
}

void retranslate_common_strings()
{
    // All texts are looked up under the "QObject" context, which translation files must use too.
    // Without a matching translation the English source text is returned.
    auto tr = [](const char* text) { return QCoreApplication::translate("QObject", text); };
    msg_Warning = tr("Warning");
    msg_Error = tr("Error");
    msg_Information = tr("Information");
    txt_Yes = tr("Yes");
    txt_No = tr("No");
    txt_OK = tr("OK");
    txt_Cancel = tr("Cancel");
    txt_Exit = tr("Exit");
    txt_Continue = tr("Continue");
    txt_Reuse = tr("Reuse");
    txt_New = tr("New");
    // The bracketed code is appended outside tr(), so it reads the same in every language and is
    // not part of the lookup key. The messages below follow the same pattern.
    wrn_DeviceCannotOpen = tr("Cannot access USB camera device, application is quitting now.<br>Reconnect USB cables "
                              "and start application again.") + QStringLiteral(" [Err. 0x4000:01] ");
    wrn_NoCOMTT = tr("Cannot access USB turn table, application is quitting now.<br>Reconnect USB cables and start "
                     "application again.") + QStringLiteral(" [Err. 0x4000:02] ");
    err_noRotateCorrectTT = tr("The turntable doesn't rotate correctly.<br>Connect to another usb super speed port and "
                               "restart application.") + QStringLiteral(" [Err. 0x4000:03] ");
    err_nonSingApp = tr("Another instance of the application is already running.") + QStringLiteral(" [Err. 0xD000:01] ");
    err_notPossibleToCreateDataFolder = tr("Not possible to create data folder.") + QStringLiteral(" [Err. 0xD000:02] ");
    warn_msg_wmp = tr("Error: Windows media pack version 9 or higher is not installed.") +
                   QStringLiteral(" [Err. 0xD000:03] ");
    warn_msg_cpu = tr("Warning: The PC does not have a 4 logical processors at 2 GHz or higher installed.") +
                   QStringLiteral(" [Warn. 0xD000:04] ");
    warn_msg_system_mem = tr("Warning: The PC does not have the 8GB RAM available.") +
                          QStringLiteral(" [Warn. 0xD000:05] ");
    warn_msg_free_hd_space = tr("Warning: The Hard Drive does not have 25GB free space available.") +
                             QStringLiteral(" [Warn. 0xD000:06] ");
    err_XMLDataCorrupted = tr("Aborting, calibration file is corrupted.") + QStringLiteral(" [Err. 0xD000:07] ");
    err_msg_gc = tr("Error: The PC does not have a graphics card with OpenGL 3.3 or higher.") +
                 QStringLiteral(" [Err. 0xD000:09] ");
    warn_msg_gc_opencl = tr("Warning: The PC does not have openCL installed.<br>The program will continue to run, but "
                            "its speed performance will not be optimal.") + QStringLiteral(" [Warn. WxD000:11] ");
    err_UsupportedUSBSpeed = tr("Unsupported USB speed") + QStringLiteral(" [Err. 0xD000:12] ");
    std::cout << " void retranslate_common_strings() " << msg_Warning << " " << msg_Error << std::endl;
}
