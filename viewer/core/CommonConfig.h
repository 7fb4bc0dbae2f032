#pragma once

#include <QString>

// Process-wide common settings: the interface language (kept in
// "commonconfig.ini"), feature switches and the deployment's service settings.
// Built on the first call of GetCommonConfig(), from any thread.
class CCommonConfig
{
public:
    CCommonConfig();

    const QString& language() const { return m_language; }
    // Stores the language and writes it at once as "Language" into "commonconfig.ini".
    void setLanguage(const QString& language);

    QString countryName() const;
    // Writes the settings to standard output; the two storage keys are never listed.
    void print() const;

    // "gpu_allow_cpu" of commonconfig.ini, read afresh on each call: whether the
    // OpenCL device chooser may take processor devices as well as GPUs.
    static bool allowCpuOpenClDevices();

    static QString commonConfigPath();
    static QString installConfigPath();
    static QString keyStorePath();
    // A value of the key store, which is used only while no one but its owner
    // may read it (else empty, with *exposed set when it is given).
    static QString keyStoreValue(const QString& key, bool* exposed = nullptr);

    int country = 1;
    bool enable_facebook = false;
    bool enable_p3din = true;
    bool enable_sketchfab = true;
    bool enable_warn_english_only = false;
    bool enable_version_info_only = false;
    bool enable_sms_service = false;
    QString bucket_name;
    QString url_host;
    QString url_base;
    QString url_education_path;
    QString url_education_files;
    QString education_download_folder;
    QString url_support;
    QString url_sw_version;
    QString qiv_download_name;
    QString ini_name;
    QString access_key_id;
    QString secret_access_key;
    QString region;
    QString email_qiv;
    QString email_qiv_tier;
    QString build_identifier;
    QString link_info; // setting: the maker's web site address

private:
    void readDeploymentSettings();

    QString m_language;
};

CCommonConfig* GetCommonConfig();

// Shared titles and coded messages; empty until retranslate_common_strings() runs.
extern QString msg_Warning, msg_Error, msg_Information;
extern QString txt_Yes, txt_No, txt_OK, txt_Cancel, txt_Exit, txt_Continue, txt_Reuse, txt_New;
extern QString wrn_DeviceCannotOpen, wrn_NoCOMTT, err_noRotateCorrectTT, err_nonSingApp,
    err_notPossibleToCreateDataFolder, warn_msg_wmp, warn_msg_cpu, warn_msg_system_mem, warn_msg_free_hd_space,
    err_XMLDataCorrupted, err_msg_gc, warn_msg_gc_opencl, err_UsupportedUSBSpeed;
extern QString uploadNetworkError, uploadServerError, uploadUnknowError;

void retranslate_common_strings();
