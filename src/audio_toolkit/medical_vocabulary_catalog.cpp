// The built-in medical term catalog: specialty key -> terms in document order with their priority.
#include "audio_toolkit/medical_vocabulary.hpp"

namespace qh::medical_vocabulary {

// The JSON text is checked only at run time, when the first catalog access parses it, so a syntax
// slip here compiles and then throws. Each entry needs a string "text" and a numeric "priority";
// "version" is not read by the parser. Specialty keys are matched exactly by callers. Entry order
// carries meaning: it breaks ties between equal priorities, and the first 5 and 35 entries of
// "general" go ahead of the specialty terms in the prompt and decoder lists. The raw string ends
// at its delimiter, so quotes and backslashes inside need only JSON escaping.
const std::string_view kBuiltinCatalogDocument = R"qhcatalog({
  "version": 1,
  "terms": {
    "general": [
      {
        "text": "acetaminophen",
        "priority": 10
      },
      {
        "text": "ibuprofen",
        "priority": 10
      },
      {
        "text": "aspirin",
        "priority": 10
      },
      {
        "text": "metformin",
        "priority": 10
      },
      {
        "text": "lisinopril",
        "priority": 10
      },
      {
        "text": "atorvastatin",
        "priority": 10
      },
      {
        "text": "amlodipine",
        "priority": 10
      },
      {
        "text": "omeprazole",
        "priority": 10
      },
      {
        "text": "metoprolol",
        "priority": 10
      },
      {
        "text": "losartan",
        "priority": 10
      },
      {
        "text": "gabapentin",
        "priority": 10
      },
      {
        "text": "hydrochlorothiazide",
        "priority": 10
      },
      {
        "text": "sertraline",
        "priority": 10
      },
      {
        "text": "simvastatin",
        "priority": 10
      },
      {
        "text": "montelukast",
        "priority": 10
      },
      {
        "text": "escitalopram",
        "priority": 10
      },
      {
        "text": "bupropion",
        "priority": 10
      },
      {
        "text": "rosuvastatin",
        "priority": 10
      },
      {
        "text": "pantoprazole",
        "priority": 10
      },
      {
        "text": "duloxetine",
        "priority": 10
      },
      {
        "text": "prednisone",
        "priority": 10
      },
      {
        "text": "tramadol",
        "priority": 10
      },
      {
        "text": "trazodone",
        "priority": 10
      },
      {
        "text": "clopidogrel",
        "priority": 10
      },
      {
        "text": "pravastatin",
        "priority": 10
      },
      {
        "text": "fluoxetine",
        "priority": 10
      },
      {
        "text": "carvedilol",
        "priority": 10
      },
      {
        "text": "amoxicillin",
        "priority": 10
      },
      {
        "text": "azithromycin",
        "priority": 10
      },
      {
        "text": "albuterol",
        "priority": 10
      },
      {
        "text": "furosemide",
        "priority": 10
      },
      {
        "text": "hydrocodone",
        "priority": 10
      },
      {
        "text": "oxycodone",
        "priority": 10
      },
      {
        "text": "warfarin",
        "priority": 10
      },
      {
        "text": "insulin",
        "priority": 10
      },
      {
        "text": "ramipril",
        "priority": 10
      },
      {
        "text": "perindopril",
        "priority": 10
      },
      {
        "text": "venlafaxine",
        "priority": 10
      },
      {
        "text": "zopiclone",
        "priority": 10
      },
      {
        "text": "pregabalin",
        "priority": 10
      },
      {
        "text": "quetiapine",
        "priority": 10
      },
      {
        "text": "olanzapine",
        "priority": 10
      },
      {
        "text": "domperidone",
        "priority": 10
      },
      {
        "text": "rabeprazole",
        "priority": 10
      },
      {
        "text": "esomeprazole",
        "priority": 10
      },
      {
        "text": "lansoprazole",
        "priority": 10
      },
      {
        "text": "candesartan",
        "priority": 10
      },
      {
        "text": "bisoprolol",
        "priority": 10
      },
      {
        "text": "valsartan",
        "priority": 10
      },
      {
        "text": "irbesartan",
        "priority": 10
      },
      {
        "text": "diltiazem",
        "priority": 10
      },
      {
        "text": "nifedipine",
        "priority": 10
      },
      {
        "text": "citalopram",
        "priority": 10
      },
      {
        "text": "paroxetine",
        "priority": 10
      },
      {
        "text": "mirtazapine",
        "priority": 10
      },
      {
        "text": "hydromorphone",
        "priority": 10
      },
      {
        "text": "morphine",
        "priority": 10
      },
      {
        "text": "codeine",
        "priority": 10
      },
      {
        "text": "celecoxib",
        "priority": 10
      },
      {
        "text": "naproxen",
        "priority": 10
      },
      {
        "text": "diclofenac",
        "priority": 10
      },
      {
        "text": "metoclopramide",
        "priority": 10
      },
      {
        "text": "famotidine",
        "priority": 10
      },
      {
        "text": "spironolactone",
        "priority": 10
      },
      {
        "text": "indapamide",
        "priority": 10
      },
      {
        "text": "doxycycline",
        "priority": 10
      },
      {
        "text": "ciprofloxacin",
        "priority": 10
      },
      {
        "text": "levofloxacin",
        "priority": 10
      },
      {
        "text": "clindamycin",
        "priority": 10
      },
      {
        "text": "cephalexin",
        "priority": 10
      },
      {
        "text": "nitrofurantoin",
        "priority": 10
      },
      {
        "text": "sulfamethoxazole",
        "priority": 10
      },
      {
        "text": "trimethoprim",
        "priority": 10
      },
      {
        "text": "metronidazole",
        "priority": 10
      },
      {
        "text": "acyclovir",
        "priority": 10
      },
      {
        "text": "valacyclovir",
        "priority": 10
      },
      {
        "text": "famciclovir",
        "priority": 10
      },
      {
        "text": "oseltamivir",
        "priority": 10
      },
      {
        "text": "baloxavir",
        "priority": 10
      },
      {
        "text": "Zovirax",
        "priority": 10
      },
      {
        "text": "Valtrex",
        "priority": 10
      },
      {
        "text": "Famvir",
        "priority": 10
      },
      {
        "text": "Tamiflu",
        "priority": 10
      },
      {
        "text": "Xofluza",
        "priority": 10
      },
      {
        "text": "Paxlovid",
        "priority": 10
      },
      {
        "text": "tirzepatide",
        "priority": 10
      },
      {
        "text": "semaglutide",
        "priority": 10
      },
      {
        "text": "liraglutide",
        "priority": 10
      },
      {
        "text": "dulaglutide",
        "priority": 10
      },
      {
        "text": "exenatide",
        "priority": 10
      },
      {
        "text": "Wegovy",
        "priority": 10
      },
      {
        "text": "Rybelsus",
        "priority": 10
      },
      {
        "text": "Victoza",
        "priority": 10
      },
      {
        "text": "Saxenda",
        "priority": 10
      },
      {
        "text": "Bydureon",
        "priority": 10
      },
      {
        "text": "Byetta",
        "priority": 10
      },
      {
        "text": "Zepbound",
        "priority": 10
      },
      {
        "text": "empagliflozin",
        "priority": 10
      },
      {
        "text": "dapagliflozin",
        "priority": 10
      },
      {
        "text": "canagliflozin",
        "priority": 10
      },
      {
        "text": "ertugliflozin",
        "priority": 10
      },
      {
        "text": "Farxiga",
        "priority": 10
      },
      {
        "text": "Invokana",
        "priority": 10
      },
      {
        "text": "Steglatro",
        "priority": 10
      },
      {
        "text": "cyclobenzaprine",
        "priority": 10
      },
      {
        "text": "baclofen",
        "priority": 10
      },
      {
        "text": "tizanidine",
        "priority": 10
      },
      {
        "text": "methocarbamol",
        "priority": 10
      },
      {
        "text": "carisoprodol",
        "priority": 10
      },
      {
        "text": "lidocaine",
        "priority": 10
      },
      {
        "text": "Flexeril",
        "priority": 10
      },
      {
        "text": "Zanaflex",
        "priority": 10
      },
      {
        "text": "Robaxin",
        "priority": 10
      },
      {
        "text": "Soma",
        "priority": 10
      },
      {
        "text": "Neurontin",
        "priority": 10
      },
      {
        "text": "vancomycin",
        "priority": 10
      },
      {
        "text": "meropenem",
        "priority": 10
      },
      {
        "text": "piperacillin",
        "priority": 10
      },
      {
        "text": "tazobactam",
        "priority": 10
      },
      {
        "text": "ceftriaxone",
        "priority": 10
      },
      {
        "text": "cefepime",
        "priority": 10
      },
      {
        "text": "cefuroxime",
        "priority": 10
      },
      {
        "text": "cefdinir",
        "priority": 10
      },
      {
        "text": "cefpodoxime",
        "priority": 10
      },
      {
        "text": "aztreonam",
        "priority": 10
      },
      {
        "text": "linezolid",
        "priority": 10
      },
      {
        "text": "daptomycin",
        "priority": 10
      },
      {
        "text": "moxifloxacin",
        "priority": 10
      },
      {
        "text": "Zosyn",
        "priority": 10
      },
      {
        "text": "Rocephin",
        "priority": 10
      },
      {
        "text": "Omnicef",
        "priority": 10
      },
      {
        "text": "Zyvox",
        "priority": 10
      },
      {
        "text": "Avelox",
        "priority": 10
      },
      {
        "text": "Augmentin",
        "priority": 10
      },
      {
        "text": "Bactrim",
        "priority": 10
      },
      {
        "text": "Keflex",
        "priority": 10
      },
      {
        "text": "Flagyl",
        "priority": 10
      },
      {
        "text": "fluconazole",
        "priority": 10
      },
      {
        "text": "itraconazole",
        "priority": 10
      },
      {
        "text": "nystatin",
        "priority": 10
      },
      {
        "text": "clotrimazole",
        "priority": 10
      },
      {
        "text": "miconazole",
        "priority": 10
      },
      {
        "text": "terbinafine",
        "priority": 10
      },
      {
        "text": "Diflucan",
        "priority": 10
      },
      {
        "text": "Sporanox",
        "priority": 10
      },
      {
        "text": "Lamisil",
        "priority": 10
      },
      {
        "text": "fluticasone",
        "priority": 10
      },
      {
        "text": "mometasone",
        "priority": 10
      },
      {
        "text": "triamcinolone",
        "priority": 10
      },
      {
        "text": "betamethasone",
        "priority": 10
      },
      {
        "text": "hydrocortisone",
        "priority": 10
      },
      {
        "text": "dexamethasone",
        "priority": 10
      },
      {
        "text": "methylprednisolone",
        "priority": 10
      },
      {
        "text": "prednisolone",
        "priority": 10
      },
      {
        "text": "budesonide",
        "priority": 10
      },
      {
        "text": "beclomethasone",
        "priority": 10
      },
      {
        "text": "Flonase",
        "priority": 10
      },
      {
        "text": "Nasonex",
        "priority": 10
      },
      {
        "text": "Medrol",
        "priority": 10
      },
      {
        "text": "Pulmicort",
        "priority": 10
      },
      {
        "text": "Entocort",
        "priority": 10
      },
      {
        "text": "Kenalog",
        "priority": 10
      },
      {
        "text": "Decadron",
        "priority": 10
      },
      {
        "text": "zolpidem",
        "priority": 10
      },
      {
        "text": "eszopiclone",
        "priority": 10
      },
      {
        "text": "zaleplon",
        "priority": 10
      },
      {
        "text": "temazepam",
        "priority": 10
      },
      {
        "text": "suvorexant",
        "priority": 10
      },
      {
        "text": "lemborexant",
        "priority": 10
      },
      {
        "text": "Ambien",
        "priority": 10
      },
      {
        "text": "Lunesta",
        "priority": 10
      },
      {
        "text": "Sonata",
        "priority": 10
      },
      {
        "text": "Restoril",
        "priority": 10
      },
      {
        "text": "Belsomra",
        "priority": 10
      },
      {
        "text": "Dayvigo",
        "priority": 10
      },
      {
        "text": "clonidine",
        "priority": 10
      },
      {
        "text": "prazosin",
        "priority": 10
      },
      {
        "text": "guanfacine",
        "priority": 10
      },
      {
        "text": "atomoxetine",
        "priority": 10
      },
      {
        "text": "lisdexamfetamine",
        "priority": 10
      },
      {
        "text": "dextroamphetamine",
        "priority": 10
      },
      {
        "text": "methylphenidate",
        "priority": 10
      },
      {
        "text": "modafinil",
        "priority": 10
      },
      {
        "text": "armodafinil",
        "priority": 10
      },
      {
        "text": "Intuniv",
        "priority": 10
      },
      {
        "text": "Strattera",
        "priority": 10
      },
      {
        "text": "Vyvanse",
        "priority": 10
      },
      {
        "text": "Adderall",
        "priority": 10
      },
      {
        "text": "Ritalin",
        "priority": 10
      },
      {
        "text": "Concerta",
        "priority": 10
      },
      {
        "text": "Provigil",
        "priority": 10
      },
      {
        "text": "Nuvigil",
        "priority": 10
      },
      {
        "text": "Wellbutrin",
        "priority": 10
      },
      {
        "text": "Cymbalta",
        "priority": 10
      },
      {
        "text": "Pristiq",
        "priority": 10
      },
      {
        "text": "Remeron",
        "priority": 10
      },
      {
        "text": "apixaban",
        "priority": 10
      },
      {
        "text": "rivaroxaban",
        "priority": 10
      },
      {
        "text": "dabigatran",
        "priority": 10
      },
      {
        "text": "edoxaban",
        "priority": 10
      },
      {
        "text": "enoxaparin",
        "priority": 10
      },
      {
        "text": "heparin",
        "priority": 10
      },
      {
        "text": "fondaparinux",
        "priority": 10
      },
      {
        "text": "Lovenox",
        "priority": 10
      },
      {
        "text": "Savaysa",
        "priority": 10
      },
      {
        "text": "Plavix",
        "priority": 10
      },
      {
        "text": "Norvasc",
        "priority": 10
      },
      {
        "text": "Zestril",
        "priority": 10
      },
      {
        "text": "Prinivil",
        "priority": 10
      },
      {
        "text": "Altace",
        "priority": 10
      },
      {
        "text": "Diovan",
        "priority": 10
      },
      {
        "text": "Cozaar",
        "priority": 10
      },
      {
        "text": "Lopressor",
        "priority": 10
      },
      {
        "text": "Toprol",
        "priority": 10
      },
      {
        "text": "Coreg",
        "priority": 10
      },
      {
        "text": "Bystolic",
        "priority": 10
      },
      {
        "text": "Lasix",
        "priority": 10
      },
      {
        "text": "Bumex",
        "priority": 10
      },
      {
        "text": "Aldactone",
        "priority": 10
      },
      {
        "text": "Prilosec",
        "priority": 10
      },
      {
        "text": "Prevacid",
        "priority": 10
      },
      {
        "text": "Protonix",
        "priority": 10
      },
      {
        "text": "Aciphex",
        "priority": 10
      },
      {
        "text": "Pepcid",
        "priority": 10
      },
      {
        "text": "Zantac",
        "priority": 10
      },
      {
        "text": "Reglan",
        "priority": 10
      },
      {
        "text": "Zofran",
        "priority": 10
      },
      {
        "text": "ondansetron",
        "priority": 10
      },
      {
        "text": "Phenergan",
        "priority": 10
      },
      {
        "text": "promethazine",
        "priority": 10
      },
      {
        "text": "Compazine",
        "priority": 10
      },
      {
        "text": "Zoloft",
        "priority": 10
      },
      {
        "text": "Lexapro",
        "priority": 10
      },
      {
        "text": "Prozac",
        "priority": 10
      },
      {
        "text": "Paxil",
        "priority": 10
      },
      {
        "text": "Celexa",
        "priority": 10
      },
      {
        "text": "Abilify",
        "priority": 10
      },
      {
        "text": "Risperdal",
        "priority": 10
      },
      {
        "text": "Zyprexa",
        "priority": 10
      },
      {
        "text": "Geodon",
        "priority": 10
      },
      {
        "text": "Latuda",
        "priority": 10
      },
      {
        "text": "Vraylar",
        "priority": 10
      },
      {
        "text": "Rexulti",
        "priority": 10
      },
      {
        "text": "Depakote",
        "priority": 10
      },
      {
        "text": "Lamictal",
        "priority": 10
      },
      {
        "text": "Klonopin",
        "priority": 10
      },
      {
        "text": "Ativan",
        "priority": 10
      },
      {
        "text": "Xanax",
        "priority": 10
      },
      {
        "text": "Valium",
        "priority": 10
      },
      {
        "text": "Buspar",
        "priority": 10
      },
      {
        "text": "Vistaril",
        "priority": 10
      },
      {
        "text": "Advair",
        "priority": 10
      },
      {
        "text": "Breo",
        "priority": 10
      },
      {
        "text": "Trelegy",
        "priority": 10
      },
      {
        "text": "Dulera",
        "priority": 10
      },
      {
        "text": "Singulair",
        "priority": 10
      },
      {
        "text": "Xolair",
        "priority": 10
      },
      {
        "text": "ProAir",
        "priority": 10
      },
      {
        "text": "Proventil",
        "priority": 10
      },
      {
        "text": "Atrovent",
        "priority": 10
      },
      {
        "text": "Combivent",
        "priority": 10
      },
      {
        "text": "Incruse",
        "priority": 10
      },
      {
        "text": "Anoro",
        "priority": 10
      },
      {
        "text": "Synthroid",
        "priority": 10
      },
      {
        "text": "Eltroxin",
        "priority": 10
      },
      {
        "text": "Lipitor",
        "priority": 10
      },
      {
        "text": "Crestor",
        "priority": 10
      },
      {
        "text": "Nexium",
        "priority": 10
      },
      {
        "text": "Effexor",
        "priority": 10
      },
      {
        "text": "Cipralex",
        "priority": 10
      },
      {
        "text": "Lyrica",
        "priority": 10
      },
      {
        "text": "Seroquel",
        "priority": 10
      },
      {
        "text": "Dilaudid",
        "priority": 10
      },
      {
        "text": "Tylenol",
        "priority": 10
      },
      {
        "text": "Advil",
        "priority": 10
      },
      {
        "text": "Ventolin",
        "priority": 10
      },
      {
        "text": "salbutamol",
        "priority": 10
      },
      {
        "text": "Flovent",
        "priority": 10
      },
      {
        "text": "Symbicort",
        "priority": 10
      },
      {
        "text": "Spiriva",
        "priority": 10
      },
      {
        "text": "Januvia",
        "priority": 10
      },
      {
        "text": "Jardiance",
        "priority": 10
      },
      {
        "text": "Ozempic",
        "priority": 10
      },
      {
        "text": "Trulicity",
        "priority": 10
      },
      {
        "text": "Mounjaro",
        "priority": 10
      },
      {
        "text": "Entresto",
        "priority": 10
      },
      {
        "text": "Eliquis",
        "priority": 10
      },
      {
        "text": "Xarelto",
        "priority": 10
      },
      {
        "text": "Pradaxa",
        "priority": 10
      },
      {
        "text": "APO",
        "priority": 6
      },
      {
        "text": "PMS",
        "priority": 6
      },
      {
        "text": "TEVA",
        "priority": 6
      },
      {
        "text": "RATIO",
        "priority": 6
      },
      {
        "text": "JAMP",
        "priority": 6
      },
      {
        "text": "SANDOZ",
        "priority": 6
      },
      {
        "text": "blood pressure",
        "priority": 6
      },
      {
        "text": "heart rate",
        "priority": 6
      },
      {
        "text": "respiratory rate",
        "priority": 6
      },
      {
        "text": "temperature",
        "priority": 6
      },
      {
        "text": "oxygen saturation",
        "priority": 6
      },
      {
        "text": "BMI",
        "priority": 6
      },
      {
        "text": "systolic",
        "priority": 6
      },
      {
        "text": "diastolic",
        "priority": 6
      },
      {
        "text": "pulse",
        "priority": 6
      },
      {
        "text": "SpO2",
        "priority": 6
      },
      {
        "text": "hypertension",
        "priority": 8
      },
      {
        "text": "diabetes",
        "priority": 8
      },
      {
        "text": "hyperlipidemia",
        "priority": 8
      },
      {
        "text": "GERD",
        "priority": 8
      },
      {
        "text": "hypothyroidism",
        "priority": 8
      },
      {
        "text": "hyperthyroidism",
        "priority": 8
      },
      {
        "text": "asthma",
        "priority": 8
      },
      {
        "text": "COPD",
        "priority": 8
      },
      {
        "text": "arthritis",
        "priority": 8
      },
      {
        "text": "osteoporosis",
        "priority": 8
      },
      {
        "text": "depression",
        "priority": 8
      },
      {
        "text": "anxiety",
        "priority": 8
      },
      {
        "text": "insomnia",
        "priority": 8
      },
      {
        "text": "migraine",
        "priority": 8
      },
      {
        "text": "pneumonia",
        "priority": 8
      },
      {
        "text": "bronchitis",
        "priority": 8
      },
      {
        "text": "sinusitis",
        "priority": 8
      },
      {
        "text": "UTI",
        "priority": 8
      },
      {
        "text": "cellulitis",
        "priority": 8
      },
      {
        "text": "dyspnea",
        "priority": 6
      },
      {
        "text": "tachycardia",
        "priority": 6
      },
      {
        "text": "bradycardia",
        "priority": 6
      },
      {
        "text": "palpitations",
        "priority": 6
      },
      {
        "text": "edema",
        "priority": 6
      },
      {
        "text": "nausea",
        "priority": 6
      },
      {
        "text": "vomiting",
        "priority": 6
      },
      {
        "text": "diarrhea",
        "priority": 6
      },
      {
        "text": "constipation",
        "priority": 6
      },
      {
        "text": "fatigue",
        "priority": 6
      },
      {
        "text": "malaise",
        "priority": 6
      },
      {
        "text": "cough",
        "priority": 6
      },
      {
        "text": "fever",
        "priority": 6
      },
      {
        "text": "chills",
        "priority": 6
      },
      {
        "text": "headache",
        "priority": 6
      },
      {
        "text": "dizziness",
        "priority": 6
      },
      {
        "text": "syncope",
        "priority": 6
      },
      {
        "text": "CBC",
        "priority": 6
      },
      {
        "text": "CMP",
        "priority": 6
      },
      {
        "text": "BMP",
        "priority": 6
      },
      {
        "text": "LFT",
        "priority": 6
      },
      {
        "text": "TSH",
        "priority": 6
      },
      {
        "text": "A1C",
        "priority": 6
      },
      {
        "text": "HbA1c",
        "priority": 6
      },
      {
        "text": "lipid panel",
        "priority": 6
      },
      {
        "text": "urinalysis",
        "priority": 6
      },
      {
        "text": "EKG",
        "priority": 6
      },
      {
        "text": "ECG",
        "priority": 6
      },
      {
        "text": "echocardiogram",
        "priority": 6
      },
      {
        "text": "MRI",
        "priority": 6
      },
      {
        "text": "CT scan",
        "priority": 6
      },
      {
        "text": "X-ray",
        "priority": 6
      },
      {
        "text": "ultrasound",
        "priority": 6
      },
      {
        "text": "colonoscopy",
        "priority": 6
      },
      {
        "text": "endoscopy",
        "priority": 6
      },
      {
        "text": "biopsy",
        "priority": 6
      },
      {
        "text": "bilateral",
        "priority": 6
      },
      {
        "text": "unilateral",
        "priority": 6
      },
      {
        "text": "proximal",
        "priority": 6
      },
      {
        "text": "distal",
        "priority": 6
      },
      {
        "text": "anterior",
        "priority": 6
      },
      {
        "text": "posterior",
        "priority": 6
      },
      {
        "text": "chronic",
        "priority": 6
      },
      {
        "text": "acute",
        "priority": 6
      },
      {
        "text": "benign",
        "priority": 6
      },
      {
        "text": "malignant",
        "priority": 6
      },
      {
        "text": "prognosis",
        "priority": 6
      },
      {
        "text": "diagnosis",
        "priority": 6
      },
      {
        "text": "differential",
        "priority": 6
      },
      {
        "text": "etiology",
        "priority": 6
      },
      {
        "text": "pathology",
        "priority": 6
      },
      {
        "text": "comorbidity",
        "priority": 6
      }
    ],
    "cardiology": [
      {
        "text": "atrial fibrillation",
        "priority": 10
      },
      {
        "text": "AFib",
        "priority": 10
      },
      {
        "text": "ventricular tachycardia",
        "priority": 10
      },
      {
        "text": "VTach",
        "priority": 10
      },
      {
        "text": "supraventricular tachycardia",
        "priority": 10
      },
      {
        "text": "SVT",
        "priority": 10
      },
      {
        "text": "myocardial infarction",
        "priority": 10
      },
      {
        "text": "MI",
        "priority": 10
      },
      {
        "text": "STEMI",
        "priority": 10
      },
      {
        "text": "NSTEMI",
        "priority": 10
      },
      {
        "text": "unstable angina",
        "priority": 10
      },
      {
        "text": "heart failure",
        "priority": 10
      },
      {
        "text": "CHF",
        "priority": 10
      },
      {
        "text": "cardiomyopathy",
        "priority": 10
      },
      {
        "text": "pericarditis",
        "priority": 10
      },
      {
        "text": "endocarditis",
        "priority": 10
      },
      {
        "text": "aortic stenosis",
        "priority": 10
      },
      {
        "text": "mitral regurgitation",
        "priority": 10
      },
      {
        "text": "pulmonary embolism",
        "priority": 10
      },
      {
        "text": "DVT",
        "priority": 10
      },
      {
        "text": "coronary artery disease",
        "priority": 10
      },
      {
        "text": "CAD",
        "priority": 10
      },
      {
        "text": "digoxin",
        "priority": 10
      },
      {
        "text": "amiodarone",
        "priority": 10
      },
      {
        "text": "diltiazem",
        "priority": 10
      },
      {
        "text": "verapamil",
        "priority": 10
      },
      {
        "text": "nitroglycerin",
        "priority": 10
      },
      {
        "text": "isosorbide",
        "priority": 10
      },
      {
        "text": "spironolactone",
        "priority": 10
      },
      {
        "text": "apixaban",
        "priority": 10
      },
      {
        "text": "rivaroxaban",
        "priority": 10
      },
      {
        "text": "dabigatran",
        "priority": 10
      },
      {
        "text": "enoxaparin",
        "priority": 10
      },
      {
        "text": "heparin",
        "priority": 10
      },
      {
        "text": "sacubitril",
        "priority": 10
      },
      {
        "text": "valsartan",
        "priority": 10
      },
      {
        "text": "ivabradine",
        "priority": 10
      },
      {
        "text": "ticagrelor",
        "priority": 10
      },
      {
        "text": "prasugrel",
        "priority": 10
      },
      {
        "text": "ranolazine",
        "priority": 10
      },
      {
        "text": "dronedarone",
        "priority": 10
      },
      {
        "text": "dofetilide",
        "priority": 10
      },
      {
        "text": "sotalol",
        "priority": 10
      },
      {
        "text": "flecainide",
        "priority": 10
      },
      {
        "text": "propafenone",
        "priority": 10
      },
      {
        "text": "eplerenone",
        "priority": 10
      },
      {
        "text": "hydralazine",
        "priority": 10
      },
      {
        "text": "minoxidil",
        "priority": 10
      },
      {
        "text": "Entresto",
        "priority": 10
      },
      {
        "text": "Corlanor",
        "priority": 10
      },
      {
        "text": "Brilinta",
        "priority": 10
      },
      {
        "text": "Effient",
        "priority": 10
      },
      {
        "text": "Ranexa",
        "priority": 10
      },
      {
        "text": "Multaq",
        "priority": 10
      },
      {
        "text": "Tikosyn",
        "priority": 10
      },
      {
        "text": "Betapace",
        "priority": 10
      },
      {
        "text": "Tambocor",
        "priority": 10
      },
      {
        "text": "Rythmol",
        "priority": 10
      },
      {
        "text": "Inspra",
        "priority": 10
      },
      {
        "text": "Lanoxin",
        "priority": 10
      },
      {
        "text": "Cordarone",
        "priority": 10
      },
      {
        "text": "Pacerone",
        "priority": 10
      },
      {
        "text": "Cardizem",
        "priority": 10
      },
      {
        "text": "Calan",
        "priority": 10
      },
      {
        "text": "Isordil",
        "priority": 10
      },
      {
        "text": "Imdur",
        "priority": 10
      },
      {
        "text": "Nitrostat",
        "priority": 10
      },
      {
        "text": "Nitrolingual",
        "priority": 10
      },
      {
        "text": "angioplasty",
        "priority": 6
      },
      {
        "text": "stent",
        "priority": 6
      },
      {
        "text": "CABG",
        "priority": 6
      },
      {
        "text": "bypass",
        "priority": 6
      },
      {
        "text": "catheterization",
        "priority": 6
      },
      {
        "text": "ablation",
        "priority": 6
      },
      {
        "text": "pacemaker",
        "priority": 6
      },
      {
        "text": "defibrillator",
        "priority": 6
      },
      {
        "text": "ICD",
        "priority": 6
      },
      {
        "text": "cardioversion",
        "priority": 6
      },
      {
        "text": "ejection fraction",
        "priority": 6
      },
      {
        "text": "EF",
        "priority": 6
      },
      {
        "text": "troponin",
        "priority": 6
      },
      {
        "text": "BNP",
        "priority": 6
      },
      {
        "text": "proBNP",
        "priority": 6
      },
      {
        "text": "lipid",
        "priority": 6
      },
      {
        "text": "LDL",
        "priority": 6
      },
      {
        "text": "HDL",
        "priority": 6
      }
    ],
    "oncology": [
      {
        "text": "carcinoma",
        "priority": 10
      },
      {
        "text": "adenocarcinoma",
        "priority": 10
      },
      {
        "text": "squamous cell",
        "priority": 10
      },
      {
        "text": "melanoma",
        "priority": 10
      },
      {
        "text": "lymphoma",
        "priority": 10
      },
      {
        "text": "leukemia",
        "priority": 10
      },
      {
        "text": "sarcoma",
        "priority": 10
      },
      {
        "text": "myeloma",
        "priority": 10
      },
      {
        "text": "metastasis",
        "priority": 10
      },
      {
        "text": "metastatic",
        "priority": 10
      },
      {
        "text": "chemotherapy",
        "priority": 10
      },
      {
        "text": "cisplatin",
        "priority": 10
      },
      {
        "text": "carboplatin",
        "priority": 10
      },
      {
        "text": "paclitaxel",
        "priority": 10
      },
      {
        "text": "docetaxel",
        "priority": 10
      },
      {
        "text": "doxorubicin",
        "priority": 10
      },
      {
        "text": "cyclophosphamide",
        "priority": 10
      },
      {
        "text": "methotrexate",
        "priority": 10
      },
      {
        "text": "fluorouracil",
        "priority": 10
      },
      {
        "text": "5-FU",
        "priority": 10
      },
      {
        "text": "gemcitabine",
        "priority": 10
      },
      {
        "text": "irinotecan",
        "priority": 10
      },
      {
        "text": "oxaliplatin",
        "priority": 10
      },
      {
        "text": "rituximab",
        "priority": 10
      },
      {
        "text": "trastuzumab",
        "priority": 10
      },
      {
        "text": "pembrolizumab",
        "priority": 10
      },
      {
        "text": "nivolumab",
        "priority": 10
      },
      {
        "text": "atezolizumab",
        "priority": 10
      },
      {
        "text": "durvalumab",
        "priority": 10
      },
      {
        "text": "avelumab",
        "priority": 10
      },
      {
        "text": "ipilimumab",
        "priority": 10
      },
      {
        "text": "bevacizumab",
        "priority": 10
      },
      {
        "text": "cetuximab",
        "priority": 10
      },
      {
        "text": "panitumumab",
        "priority": 10
      },
      {
        "text": "brentuximab",
        "priority": 10
      },
      {
        "text": "daratumumab",
        "priority": 10
      },
      {
        "text": "palbociclib",
        "priority": 10
      },
      {
        "text": "ribociclib",
        "priority": 10
      },
      {
        "text": "abemaciclib",
        "priority": 10
      },
      {
        "text": "olaparib",
        "priority": 10
      },
      {
        "text": "lenalidomide",
        "priority": 10
      },
      {
        "text": "bortezomib",
        "priority": 10
      },
      {
        "text": "ibrutinib",
        "priority": 10
      },
      {
        "text": "venetoclax",
        "priority": 10
      },
      {
        "text": "osimertinib",
        "priority": 10
      },
      {
        "text": "imatinib",
        "priority": 10
      },
      {
        "text": "erlotinib",
        "priority": 10
      },
      {
        "text": "sorafenib",
        "priority": 10
      },
      {
        "text": "sunitinib",
        "priority": 10
      },
      {
        "text": "regorafenib",
        "priority": 10
      },
      {
        "text": "capecitabine",
        "priority": 10
      },
      {
        "text": "vinorelbine",
        "priority": 10
      },
      {
        "text": "etoposide",
        "priority": 10
      },
      {
        "text": "topotecan",
        "priority": 10
      },
      {
        "text": "temozolomide",
        "priority": 10
      },
      {
        "text": "Keytruda",
        "priority": 10
      },
      {
        "text": "Opdivo",
        "priority": 10
      },
      {
        "text": "Tecentriq",
        "priority": 10
      },
      {
        "text": "Imfinzi",
        "priority": 10
      },
      {
        "text": "Yervoy",
        "priority": 10
      },
      {
        "text": "Herceptin",
        "priority": 10
      },
      {
        "text": "Rituxan",
        "priority": 10
      },
      {
        "text": "Avastin",
        "priority": 10
      },
      {
        "text": "Erbitux",
        "priority": 10
      },
      {
        "text": "Darzalex",
        "priority": 10
      },
      {
        "text": "Ibrance",
        "priority": 10
      },
      {
        "text": "Kisqali",
        "priority": 10
      },
      {
        "text": "Verzenio",
        "priority": 10
      },
      {
        "text": "Lynparza",
        "priority": 10
      },
      {
        "text": "Revlimid",
        "priority": 10
      },
      {
        "text": "Velcade",
        "priority": 10
      },
      {
        "text": "Imbruvica",
        "priority": 10
      },
      {
        "text": "Venclexta",
        "priority": 10
      },
      {
        "text": "Tagrisso",
        "priority": 10
      },
      {
        "text": "Gleevec",
        "priority": 10
      },
      {
        "text": "Taxol",
        "priority": 10
      },
      {
        "text": "Taxotere",
        "priority": 10
      },
      {
        "text": "Adriamycin",
        "priority": 10
      },
      {
        "text": "Gemzar",
        "priority": 10
      },
      {
        "text": "Eloxatin",
        "priority": 10
      },
      {
        "text": "Camptosar",
        "priority": 10
      },
      {
        "text": "Xeloda",
        "priority": 10
      },
      {
        "text": "Temodar",
        "priority": 10
      },
      {
        "text": "tumor",
        "priority": 6
      },
      {
        "text": "lesion",
        "priority": 6
      },
      {
        "text": "nodule",
        "priority": 6
      },
      {
        "text": "mass",
        "priority": 6
      },
      {
        "text": "staging",
        "priority": 6
      },
      {
        "text": "grading",
        "priority": 6
      },
      {
        "text": "remission",
        "priority": 6
      },
      {
        "text": "progression",
        "priority": 6
      },
      {
        "text": "recurrence",
        "priority": 6
      },
      {
        "text": "palliative",
        "priority": 6
      },
      {
        "text": "curative",
        "priority": 6
      },
      {
        "text": "neoadjuvant",
        "priority": 6
      },
      {
        "text": "adjuvant",
        "priority": 6
      },
      {
        "text": "radiation",
        "priority": 6
      },
      {
        "text": "immunotherapy",
        "priority": 6
      },
      {
        "text": "targeted therapy",
        "priority": 6
      },
      {
        "text": "PSA",
        "priority": 6
      },
      {
        "text": "CEA",
        "priority": 6
      },
      {
        "text": "CA-125",
        "priority": 6
      },
      {
        "text": "CA-19-9",
        "priority": 6
      },
      {
        "text": "AFP",
        "priority": 6
      }
    ],
    "neurology": [
      {
        "text": "stroke",
        "priority": 10
      },
      {
        "text": "CVA",
        "priority": 10
      },
      {
        "text": "TIA",
        "priority": 10
      },
      {
        "text": "transient ischemic attack",
        "priority": 10
      },
      {
        "text": "seizure",
        "priority": 10
      },
      {
        "text": "epilepsy",
        "priority": 10
      },
      {
        "text": "Parkinson",
        "priority": 10
      },
      {
        "text": "parkinsonian",
        "priority": 10
      },
      {
        "text": "Alzheimer",
        "priority": 10
      },
      {
        "text": "dementia",
        "priority": 10
      },
      {
        "text": "multiple sclerosis",
        "priority": 10
      },
      {
        "text": "MS",
        "priority": 10
      },
      {
        "text": "neuropathy",
        "priority": 10
      },
      {
        "text": "polyneuropathy",
        "priority": 10
      },
      {
        "text": "radiculopathy",
        "priority": 10
      },
      {
        "text": "myelopathy",
        "priority": 10
      },
      {
        "text": "encephalopathy",
        "priority": 10
      },
      {
        "text": "meningitis",
        "priority": 10
      },
      {
        "text": "encephalitis",
        "priority": 10
      },
      {
        "text": "levodopa",
        "priority": 10
      },
      {
        "text": "carbidopa",
        "priority": 10
      },
      {
        "text": "ropinirole",
        "priority": 10
      },
      {
        "text": "pramipexole",
        "priority": 10
      },
      {
        "text": "phenytoin",
        "priority": 10
      },
      {
        "text": "valproic acid",
        "priority": 10
      },
      {
        "text": "carbamazepine",
        "priority": 10
      },
      {
        "text": "levetiracetam",
        "priority": 10
      },
      {
        "text": "lamotrigine",
        "priority": 10
      },
      {
        "text": "topiramate",
        "priority": 10
      },
      {
        "text": "donepezil",
        "priority": 10
      },
      {
        "text": "memantine",
        "priority": 10
      },
      {
        "text": "tPA",
        "priority": 10
      },
      {
        "text": "alteplase",
        "priority": 10
      },
      {
        "text": "lacosamide",
        "priority": 10
      },
      {
        "text": "brivaracetam",
        "priority": 10
      },
      {
        "text": "oxcarbazepine",
        "priority": 10
      },
      {
        "text": "zonisamide",
        "priority": 10
      },
      {
        "text": "perampanel",
        "priority": 10
      },
      {
        "text": "clobazam",
        "priority": 10
      },
      {
        "text": "rufinamide",
        "priority": 10
      },
      {
        "text": "eslicarbazepine",
        "priority": 10
      },
      {
        "text": "rivastigmine",
        "priority": 10
      },
      {
        "text": "galantamine",
        "priority": 10
      },
      {
        "text": "dimethyl fumarate",
        "priority": 10
      },
      {
        "text": "fingolimod",
        "priority": 10
      },
      {
        "text": "ocrelizumab",
        "priority": 10
      },
      {
        "text": "natalizumab",
        "priority": 10
      },
      {
        "text": "glatiramer",
        "priority": 10
      },
      {
        "text": "interferon beta",
        "priority": 10
      },
      {
        "text": "rimegepant",
        "priority": 10
      },
      {
        "text": "ubrogepant",
        "priority": 10
      },
      {
        "text": "erenumab",
        "priority": 10
      },
      {
        "text": "fremanezumab",
        "priority": 10
      },
      {
        "text": "galcanezumab",
        "priority": 10
      },
      {
        "text": "Keppra",
        "priority": 10
      },
      {
        "text": "Vimpat",
        "priority": 10
      },
      {
        "text": "Briviact",
        "priority": 10
      },
      {
        "text": "Trileptal",
        "priority": 10
      },
      {
        "text": "Zonegran",
        "priority": 10
      },
      {
        "text": "Fycompa",
        "priority": 10
      },
      {
        "text": "Onfi",
        "priority": 10
      },
      {
        "text": "Banzel",
        "priority": 10
      },
      {
        "text": "Aptiom",
        "priority": 10
      },
      {
        "text": "Dilantin",
        "priority": 10
      },
      {
        "text": "Tegretol",
        "priority": 10
      },
      {
        "text": "Depakote",
        "priority": 10
      },
      {
        "text": "Topamax",
        "priority": 10
      },
      {
        "text": "Aricept",
        "priority": 10
      },
      {
        "text": "Namenda",
        "priority": 10
      },
      {
        "text": "Exelon",
        "priority": 10
      },
      {
        "text": "Razadyne",
        "priority": 10
      },
      {
        "text": "Sinemet",
        "priority": 10
      },
      {
        "text": "Requip",
        "priority": 10
      },
      {
        "text": "Mirapex",
        "priority": 10
      },
      {
        "text": "Neupro",
        "priority": 10
      },
      {
        "text": "Azilect",
        "priority": 10
      },
      {
        "text": "Tecfidera",
        "priority": 10
      },
      {
        "text": "Gilenya",
        "priority": 10
      },
      {
        "text": "Ocrevus",
        "priority": 10
      },
      {
        "text": "Tysabri",
        "priority": 10
      },
      {
        "text": "Copaxone",
        "priority": 10
      },
      {
        "text": "Aubagio",
        "priority": 10
      },
      {
        "text": "Nurtec",
        "priority": 10
      },
      {
        "text": "Ubrelvy",
        "priority": 10
      },
      {
        "text": "Aimovig",
        "priority": 10
      },
      {
        "text": "Ajovy",
        "priority": 10
      },
      {
        "text": "Emgality",
        "priority": 10
      },
      {
        "text": "Imitrex",
        "priority": 10
      },
      {
        "text": "Maxalt",
        "priority": 10
      },
      {
        "text": "Zomig",
        "priority": 10
      },
      {
        "text": "Relpax",
        "priority": 10
      },
      {
        "text": "paresthesia",
        "priority": 6
      },
      {
        "text": "dysarthria",
        "priority": 6
      },
      {
        "text": "dysphagia",
        "priority": 6
      },
      {
        "text": "aphasia",
        "priority": 6
      },
      {
        "text": "ataxia",
        "priority": 6
      },
      {
        "text": "tremor",
        "priority": 6
      },
      {
        "text": "rigidity",
        "priority": 6
      },
      {
        "text": "spasticity",
        "priority": 6
      },
      {
        "text": "hemiparesis",
        "priority": 6
      },
      {
        "text": "quadriparesis",
        "priority": 6
      },
      {
        "text": "paraplegia",
        "priority": 6
      },
      {
        "text": "cranial nerve",
        "priority": 6
      },
      {
        "text": "EEG",
        "priority": 6
      },
      {
        "text": "EMG",
        "priority": 6
      },
      {
        "text": "nerve conduction",
        "priority": 6
      },
      {
        "text": "lumbar puncture",
        "priority": 6
      },
      {
        "text": "CSF",
        "priority": 6
      }
    ],
    "gastroenterology": [
      {
        "text": "Crohn",
        "priority": 10
      },
      {
        "text": "ulcerative colitis",
        "priority": 10
      },
      {
        "text": "IBD",
        "priority": 10
      },
      {
        "text": "IBS",
        "priority": 10
      },
      {
        "text": "irritable bowel",
        "priority": 10
      },
      {
        "text": "diverticulitis",
        "priority": 10
      },
      {
        "text": "diverticulosis",
        "priority": 10
      },
      {
        "text": "cirrhosis",
        "priority": 10
      },
      {
        "text": "hepatitis",
        "priority": 10
      },
      {
        "text": "pancreatitis",
        "priority": 10
      },
      {
        "text": "cholecystitis",
        "priority": 10
      },
      {
        "text": "cholelithiasis",
        "priority": 10
      },
      {
        "text": "gastritis",
        "priority": 10
      },
      {
        "text": "esophagitis",
        "priority": 10
      },
      {
        "text": "Barrett",
        "priority": 10
      },
      {
        "text": "celiac",
        "priority": 10
      },
      {
        "text": "dyspepsia",
        "priority": 10
      },
      {
        "text": "gastroparesis",
        "priority": 10
      },
      {
        "text": "mesalamine",
        "priority": 10
      },
      {
        "text": "sulfasalazine",
        "priority": 10
      },
      {
        "text": "infliximab",
        "priority": 10
      },
      {
        "text": "adalimumab",
        "priority": 10
      },
      {
        "text": "vedolizumab",
        "priority": 10
      },
      {
        "text": "lactulose",
        "priority": 10
      },
      {
        "text": "rifaximin",
        "priority": 10
      },
      {
        "text": "ursodiol",
        "priority": 10
      },
      {
        "text": "sucralfate",
        "priority": 10
      },
      {
        "text": "famotidine",
        "priority": 10
      },
      {
        "text": "ranitidine",
        "priority": 10
      },
      {
        "text": "esomeprazole",
        "priority": 10
      },
      {
        "text": "lansoprazole",
        "priority": 10
      },
      {
        "text": "EGD",
        "priority": 6
      },
      {
        "text": "ERCP",
        "priority": 6
      },
      {
        "text": "paracentesis",
        "priority": 6
      },
      {
        "text": "liver biopsy",
        "priority": 6
      },
      {
        "text": "ALT",
        "priority": 6
      },
      {
        "text": "AST",
        "priority": 6
      },
      {
        "text": "bilirubin",
        "priority": 6
      },
      {
        "text": "albumin",
        "priority": 6
      },
      {
        "text": "ammonia",
        "priority": 6
      },
      {
        "text": "INR",
        "priority": 6
      },
      {
        "text": "MELD",
        "priority": 6
      },
      {
        "text": "H. pylori",
        "priority": 6
      },
      {
        "text": "Helicobacter",
        "priority": 6
      }
    ],
    "pulmonology": [
      {
        "text": "emphysema",
        "priority": 10
      },
      {
        "text": "bronchiectasis",
        "priority": 10
      },
      {
        "text": "pulmonary fibrosis",
        "priority": 10
      },
      {
        "text": "IPF",
        "priority": 10
      },
      {
        "text": "sarcoidosis",
        "priority": 10
      },
      {
        "text": "pleural effusion",
        "priority": 10
      },
      {
        "text": "pneumothorax",
        "priority": 10
      },
      {
        "text": "pulmonary hypertension",
        "priority": 10
      },
      {
        "text": "sleep apnea",
        "priority": 10
      },
      {
        "text": "OSA",
        "priority": 10
      },
      {
        "text": "ARDS",
        "priority": 10
      },
      {
        "text": "respiratory failure",
        "priority": 10
      },
      {
        "text": "tiotropium",
        "priority": 10
      },
      {
        "text": "ipratropium",
        "priority": 10
      },
      {
        "text": "budesonide",
        "priority": 10
      },
      {
        "text": "fluticasone",
        "priority": 10
      },
      {
        "text": "salmeterol",
        "priority": 10
      },
      {
        "text": "formoterol",
        "priority": 10
      },
      {
        "text": "montelukast",
        "priority": 10
      },
      {
        "text": "theophylline",
        "priority": 10
      },
      {
        "text": "roflumilast",
        "priority": 10
      },
      {
        "text": "pirfenidone",
        "priority": 10
      },
      {
        "text": "nintedanib",
        "priority": 10
      },
      {
        "text": "spirometry",
        "priority": 6
      },
      {
        "text": "PFT",
        "priority": 6
      },
      {
        "text": "pulmonary function",
        "priority": 6
      },
      {
        "text": "FEV1",
        "priority": 6
      },
      {
        "text": "FVC",
        "priority": 6
      },
      {
        "text": "DLCO",
        "priority": 6
      },
      {
        "text": "bronchoscopy",
        "priority": 6
      },
      {
        "text": "thoracentesis",
        "priority": 6
      },
      {
        "text": "ABG",
        "priority": 6
      },
      {
        "text": "arterial blood gas",
        "priority": 6
      },
      {
        "text": "supplemental oxygen",
        "priority": 6
      },
      {
        "text": "CPAP",
        "priority": 6
      },
      {
        "text": "BiPAP",
        "priority": 6
      },
      {
        "text": "ventilator",
        "priority": 6
      },
      {
        "text": "intubation",
        "priority": 6
      }
    ],
    "endocrinology": [
      {
        "text": "type 1 diabetes",
        "priority": 10
      },
      {
        "text": "type 2 diabetes",
        "priority": 10
      },
      {
        "text": "DKA",
        "priority": 10
      },
      {
        "text": "diabetic ketoacidosis",
        "priority": 10
      },
      {
        "text": "hypoglycemia",
        "priority": 10
      },
      {
        "text": "hyperglycemia",
        "priority": 10
      },
      {
        "text": "Graves",
        "priority": 10
      },
      {
        "text": "Hashimoto",
        "priority": 10
      },
      {
        "text": "thyroiditis",
        "priority": 10
      },
      {
        "text": "thyroid nodule",
        "priority": 10
      },
      {
        "text": "goiter",
        "priority": 10
      },
      {
        "text": "Cushing",
        "priority": 10
      },
      {
        "text": "Addison",
        "priority": 10
      },
      {
        "text": "adrenal insufficiency",
        "priority": 10
      },
      {
        "text": "pheochromocytoma",
        "priority": 10
      },
      {
        "text": "PCOS",
        "priority": 10
      },
      {
        "text": "polycystic ovarian",
        "priority": 10
      },
      {
        "text": "osteopenia",
        "priority": 10
      },
      {
        "text": "hyperparathyroidism",
        "priority": 10
      },
      {
        "text": "metformin",
        "priority": 10
      },
      {
        "text": "glipizide",
        "priority": 10
      },
      {
        "text": "glyburide",
        "priority": 10
      },
      {
        "text": "sitagliptin",
        "priority": 10
      },
      {
        "text": "empagliflozin",
        "priority": 10
      },
      {
        "text": "dapagliflozin",
        "priority": 10
      },
      {
        "text": "canagliflozin",
        "priority": 10
      },
      {
        "text": "liraglutide",
        "priority": 10
      },
      {
        "text": "semaglutide",
        "priority": 10
      },
      {
        "text": "dulaglutide",
        "priority": 10
      },
      {
        "text": "pioglitazone",
        "priority": 10
      },
      {
        "text": "lantus",
        "priority": 10
      },
      {
        "text": "novolog",
        "priority": 10
      },
      {
        "text": "humalog",
        "priority": 10
      },
      {
        "text": "basaglar",
        "priority": 10
      },
      {
        "text": "tirzepatide",
        "priority": 10
      },
      {
        "text": "exenatide",
        "priority": 10
      },
      {
        "text": "glimepiride",
        "priority": 10
      },
      {
        "text": "saxagliptin",
        "priority": 10
      },
      {
        "text": "linagliptin",
        "priority": 10
      },
      {
        "text": "alogliptin",
        "priority": 10
      },
      {
        "text": "ertugliflozin",
        "priority": 10
      },
      {
        "text": "insulin glargine",
        "priority": 10
      },
      {
        "text": "insulin detemir",
        "priority": 10
      },
      {
        "text": "insulin degludec",
        "priority": 10
      },
      {
        "text": "insulin aspart",
        "priority": 10
      },
      {
        "text": "insulin lispro",
        "priority": 10
      },
      {
        "text": "insulin regular",
        "priority": 10
      },
      {
        "text": "NPH",
        "priority": 10
      },
      {
        "text": "Glucophage",
        "priority": 10
      },
      {
        "text": "Glucotrol",
        "priority": 10
      },
      {
        "text": "Januvia",
        "priority": 10
      },
      {
        "text": "Jardiance",
        "priority": 10
      },
      {
        "text": "Farxiga",
        "priority": 10
      },
      {
        "text": "Invokana",
        "priority": 10
      },
      {
        "text": "Victoza",
        "priority": 10
      },
      {
        "text": "Ozempic",
        "priority": 10
      },
      {
        "text": "Wegovy",
        "priority": 10
      },
      {
        "text": "Rybelsus",
        "priority": 10
      },
      {
        "text": "Trulicity",
        "priority": 10
      },
      {
        "text": "Mounjaro",
        "priority": 10
      },
      {
        "text": "Zepbound",
        "priority": 10
      },
      {
        "text": "Byetta",
        "priority": 10
      },
      {
        "text": "Bydureon",
        "priority": 10
      },
      {
        "text": "Levemir",
        "priority": 10
      },
      {
        "text": "Tresiba",
        "priority": 10
      },
      {
        "text": "Toujeo",
        "priority": 10
      },
      {
        "text": "Fiasp",
        "priority": 10
      },
      {
        "text": "Admelog",
        "priority": 10
      },
      {
        "text": "Amaryl",
        "priority": 10
      },
      {
        "text": "Onglyza",
        "priority": 10
      },
      {
        "text": "Tradjenta",
        "priority": 10
      },
      {
        "text": "Nesina",
        "priority": 10
      },
      {
        "text": "Steglatro",
        "priority": 10
      },
      {
        "text": "Actos",
        "priority": 10
      },
      {
        "text": "Avandia",
        "priority": 10
      },
      {
        "text": "levothyroxine",
        "priority": 10
      },
      {
        "text": "synthroid",
        "priority": 10
      },
      {
        "text": "methimazole",
        "priority": 10
      },
      {
        "text": "propylthiouracil",
        "priority": 10
      },
      {
        "text": "PTU",
        "priority": 10
      },
      {
        "text": "free T4",
        "priority": 6
      },
      {
        "text": "T3",
        "priority": 6
      },
      {
        "text": "cortisol",
        "priority": 6
      },
      {
        "text": "ACTH",
        "priority": 6
      },
      {
        "text": "glucose",
        "priority": 6
      },
      {
        "text": "fasting glucose",
        "priority": 6
      },
      {
        "text": "OGTT",
        "priority": 6
      },
      {
        "text": "C-peptide",
        "priority": 6
      },
      {
        "text": "PTH",
        "priority": 6
      },
      {
        "text": "calcium",
        "priority": 6
      },
      {
        "text": "vitamin D",
        "priority": 6
      }
    ],
    "psychiatry": [
      {
        "text": "major depressive",
        "priority": 10
      },
      {
        "text": "MDD",
        "priority": 10
      },
      {
        "text": "bipolar",
        "priority": 10
      },
      {
        "text": "schizophrenia",
        "priority": 10
      },
      {
        "text": "schizoaffective",
        "priority": 10
      },
      {
        "text": "PTSD",
        "priority": 10
      },
      {
        "text": "post-traumatic",
        "priority": 10
      },
      {
        "text": "OCD",
        "priority": 10
      },
      {
        "text": "obsessive-compulsive",
        "priority": 10
      },
      {
        "text": "generalized anxiety",
        "priority": 10
      },
      {
        "text": "GAD",
        "priority": 10
      },
      {
        "text": "panic disorder",
        "priority": 10
      },
      {
        "text": "social anxiety",
        "priority": 10
      },
      {
        "text": "ADHD",
        "priority": 10
      },
      {
        "text": "attention deficit",
        "priority": 10
      },
      {
        "text": "borderline personality",
        "priority": 10
      },
      {
        "text": "BPD",
        "priority": 10
      },
      {
        "text": "eating disorder",
        "priority": 10
      },
      {
        "text": "anorexia",
        "priority": 10
      },
      {
        "text": "bulimia",
        "priority": 10
      },
      {
        "text": "substance use",
        "priority": 10
      },
      {
        "text": "suicidal ideation",
        "priority": 10
      },
      {
        "text": "SI",
        "priority": 10
      },
      {
        "text": "homicidal ideation",
        "priority": 10
      },
      {
        "text": "HI",
        "priority": 10
      },
      {
        "text": "sertraline",
        "priority": 10
      },
      {
        "text": "fluoxetine",
        "priority": 10
      },
      {
        "text": "paroxetine",
        "priority": 10
      },
      {
        "text": "citalopram",
        "priority": 10
      },
      {
        "text": "escitalopram",
        "priority": 10
      },
      {
        "text": "venlafaxine",
        "priority": 10
      },
      {
        "text": "duloxetine",
        "priority": 10
      },
      {
        "text": "bupropion",
        "priority": 10
      },
      {
        "text": "mirtazapine",
        "priority": 10
      },
      {
        "text": "trazodone",
        "priority": 10
      },
      {
        "text": "quetiapine",
        "priority": 10
      },
      {
        "text": "risperidone",
        "priority": 10
      },
      {
        "text": "olanzapine",
        "priority": 10
      },
      {
        "text": "aripiprazole",
        "priority": 10
      },
      {
        "text": "clozapine",
        "priority": 10
      },
      {
        "text": "lithium",
        "priority": 10
      },
      {
        "text": "valproate",
        "priority": 10
      },
      {
        "text": "lamotrigine",
        "priority": 10
      },
      {
        "text": "lorazepam",
        "priority": 10
      },
      {
        "text": "clonazepam",
        "priority": 10
      },
      {
        "text": "alprazolam",
        "priority": 10
      },
      {
        "text": "diazepam",
        "priority": 10
      },
      {
        "text": "buspirone",
        "priority": 10
      },
      {
        "text": "hydroxyzine",
        "priority": 10
      },
      {
        "text": "methylphenidate",
        "priority": 10
      },
      {
        "text": "amphetamine",
        "priority": 10
      },
      {
        "text": "Adderall",
        "priority": 10
      },
      {
        "text": "atomoxetine",
        "priority": 10
      },
      {
        "text": "lurasidone",
        "priority": 10
      },
      {
        "text": "cariprazine",
        "priority": 10
      },
      {
        "text": "brexpiprazole",
        "priority": 10
      },
      {
        "text": "paliperidone",
        "priority": 10
      },
      {
        "text": "ziprasidone",
        "priority": 10
      },
      {
        "text": "asenapine",
        "priority": 10
      },
      {
        "text": "iloperidone",
        "priority": 10
      },
      {
        "text": "desvenlafaxine",
        "priority": 10
      },
      {
        "text": "vilazodone",
        "priority": 10
      },
      {
        "text": "vortioxetine",
        "priority": 10
      },
      {
        "text": "esketamine",
        "priority": 10
      },
      {
        "text": "lisdexamfetamine",
        "priority": 10
      },
      {
        "text": "dextroamphetamine",
        "priority": 10
      },
      {
        "text": "guanfacine",
        "priority": 10
      },
      {
        "text": "clonidine",
        "priority": 10
      },
      {
        "text": "naltrexone",
        "priority": 10
      },
      {
        "text": "buprenorphine",
        "priority": 10
      },
      {
        "text": "methadone",
        "priority": 10
      },
      {
        "text": "acamprosate",
        "priority": 10
      },
      {
        "text": "disulfiram",
        "priority": 10
      },
      {
        "text": "varenicline",
        "priority": 10
      },
      {
        "text": "Zoloft",
        "priority": 10
      },
      {
        "text": "Prozac",
        "priority": 10
      },
      {
        "text": "Paxil",
        "priority": 10
      },
      {
        "text": "Celexa",
        "priority": 10
      },
      {
        "text": "Lexapro",
        "priority": 10
      },
      {
        "text": "Effexor",
        "priority": 10
      },
      {
        "text": "Cymbalta",
        "priority": 10
      },
      {
        "text": "Wellbutrin",
        "priority": 10
      },
      {
        "text": "Remeron",
        "priority": 10
      },
      {
        "text": "Desyrel",
        "priority": 10
      },
      {
        "text": "Seroquel",
        "priority": 10
      },
      {
        "text": "Risperdal",
        "priority": 10
      },
      {
        "text": "Zyprexa",
        "priority": 10
      },
      {
        "text": "Abilify",
        "priority": 10
      },
      {
        "text": "Clozaril",
        "priority": 10
      },
      {
        "text": "Latuda",
        "priority": 10
      },
      {
        "text": "Vraylar",
        "priority": 10
      },
      {
        "text": "Rexulti",
        "priority": 10
      },
      {
        "text": "Invega",
        "priority": 10
      },
      {
        "text": "Geodon",
        "priority": 10
      },
      {
        "text": "Saphris",
        "priority": 10
      },
      {
        "text": "Fanapt",
        "priority": 10
      },
      {
        "text": "Pristiq",
        "priority": 10
      },
      {
        "text": "Viibryd",
        "priority": 10
      },
      {
        "text": "Trintellix",
        "priority": 10
      },
      {
        "text": "Spravato",
        "priority": 10
      },
      {
        "text": "Depakote",
        "priority": 10
      },
      {
        "text": "Lamictal",
        "priority": 10
      },
      {
        "text": "Ativan",
        "priority": 10
      },
      {
        "text": "Klonopin",
        "priority": 10
      },
      {
        "text": "Xanax",
        "priority": 10
      },
      {
        "text": "Valium",
        "priority": 10
      },
      {
        "text": "Buspar",
        "priority": 10
      },
      {
        "text": "Vistaril",
        "priority": 10
      },
      {
        "text": "Ritalin",
        "priority": 10
      },
      {
        "text": "Concerta",
        "priority": 10
      },
      {
        "text": "Vyvanse",
        "priority": 10
      },
      {
        "text": "Strattera",
        "priority": 10
      },
      {
        "text": "Intuniv",
        "priority": 10
      },
      {
        "text": "Kapvay",
        "priority": 10
      },
      {
        "text": "Vivitrol",
        "priority": 10
      },
      {
        "text": "Suboxone",
        "priority": 10
      },
      {
        "text": "Sublocade",
        "priority": 10
      },
      {
        "text": "Campral",
        "priority": 10
      },
      {
        "text": "Antabuse",
        "priority": 10
      },
      {
        "text": "Chantix",
        "priority": 10
      },
      {
        "text": "psychosis",
        "priority": 6
      },
      {
        "text": "mania",
        "priority": 6
      },
      {
        "text": "hypomania",
        "priority": 6
      },
      {
        "text": "delusion",
        "priority": 6
      },
      {
        "text": "hallucination",
        "priority": 6
      },
      {
        "text": "paranoia",
        "priority": 6
      },
      {
        "text": "dissociation",
        "priority": 6
      },
      {
        "text": "anhedonia",
        "priority": 6
      },
      {
        "text": "avolition",
        "priority": 6
      },
      {
        "text": "affect",
        "priority": 6
      },
      {
        "text": "mood",
        "priority": 6
      },
      {
        "text": "cognition",
        "priority": 6
      },
      {
        "text": "insight",
        "priority": 6
      },
      {
        "text": "judgment",
        "priority": 6
      }
    ],
    "orthopedics": [
      {
        "text": "fracture",
        "priority": 10
      },
      {
        "text": "dislocation",
        "priority": 10
      },
      {
        "text": "sprain",
        "priority": 10
      },
      {
        "text": "strain",
        "priority": 10
      },
      {
        "text": "tendinitis",
        "priority": 10
      },
      {
        "text": "bursitis",
        "priority": 10
      },
      {
        "text": "osteoarthritis",
        "priority": 10
      },
      {
        "text": "OA",
        "priority": 10
      },
      {
        "text": "rheumatoid arthritis",
        "priority": 10
      },
      {
        "text": "RA",
        "priority": 10
      },
      {
        "text": "gout",
        "priority": 10
      },
      {
        "text": "meniscus",
        "priority": 10
      },
      {
        "text": "ACL",
        "priority": 10
      },
      {
        "text": "rotator cuff",
        "priority": 10
      },
      {
        "text": "carpal tunnel",
        "priority": 10
      },
      {
        "text": "herniated disc",
        "priority": 10
      },
      {
        "text": "stenosis",
        "priority": 10
      },
      {
        "text": "scoliosis",
        "priority": 10
      },
      {
        "text": "kyphosis",
        "priority": 10
      },
      {
        "text": "celecoxib",
        "priority": 10
      },
      {
        "text": "meloxicam",
        "priority": 10
      },
      {
        "text": "naproxen",
        "priority": 10
      },
      {
        "text": "diclofenac",
        "priority": 10
      },
      {
        "text": "cortisone",
        "priority": 10
      },
      {
        "text": "methylprednisolone",
        "priority": 10
      },
      {
        "text": "colchicine",
        "priority": 10
      },
      {
        "text": "allopurinol",
        "priority": 10
      },
      {
        "text": "febuxostat",
        "priority": 10
      },
      {
        "text": "methotrexate",
        "priority": 10
      },
      {
        "text": "hydroxychloroquine",
        "priority": 10
      },
      {
        "text": "sulfasalazine",
        "priority": 10
      },
      {
        "text": "arthroplasty",
        "priority": 6
      },
      {
        "text": "arthroscopy",
        "priority": 6
      },
      {
        "text": "joint replacement",
        "priority": 6
      },
      {
        "text": "ORIF",
        "priority": 6
      },
      {
        "text": "internal fixation",
        "priority": 6
      },
      {
        "text": "fusion",
        "priority": 6
      },
      {
        "text": "laminectomy",
        "priority": 6
      },
      {
        "text": "discectomy",
        "priority": 6
      },
      {
        "text": "injection",
        "priority": 6
      },
      {
        "text": "femur",
        "priority": 6
      },
      {
        "text": "tibia",
        "priority": 6
      },
      {
        "text": "fibula",
        "priority": 6
      },
      {
        "text": "humerus",
        "priority": 6
      },
      {
        "text": "radius",
        "priority": 6
      },
      {
        "text": "ulna",
        "priority": 6
      },
      {
        "text": "patella",
        "priority": 6
      },
      {
        "text": "cervical",
        "priority": 6
      },
      {
        "text": "thoracic",
        "priority": 6
      },
      {
        "text": "lumbar",
        "priority": 6
      },
      {
        "text": "sacral",
        "priority": 6
      }
    ],
    "pediatrics": [
      {
        "text": "otitis media",
        "priority": 10
      },
      {
        "text": "parotitis",
        "priority": 10
      },
      {
        "text": "croup",
        "priority": 10
      },
      {
        "text": "bronchiolitis",
        "priority": 10
      },
      {
        "text": "RSV",
        "priority": 10
      },
      {
        "text": "respiratory syncytial",
        "priority": 10
      },
      {
        "text": "strep throat",
        "priority": 10
      },
      {
        "text": "pharyngitis",
        "priority": 10
      },
      {
        "text": "hand foot mouth",
        "priority": 10
      },
      {
        "text": "fifth disease",
        "priority": 10
      },
      {
        "text": "roseola",
        "priority": 10
      },
      {
        "text": "chickenpox",
        "priority": 10
      },
      {
        "text": "varicella",
        "priority": 10
      },
      {
        "text": "measles",
        "priority": 10
      },
      {
        "text": "mumps",
        "priority": 10
      },
      {
        "text": "pertussis",
        "priority": 10
      },
      {
        "text": "whooping cough",
        "priority": 10
      },
      {
        "text": "kawasaki",
        "priority": 10
      },
      {
        "text": "colic",
        "priority": 10
      },
      {
        "text": "reflux",
        "priority": 10
      },
      {
        "text": "failure to thrive",
        "priority": 10
      },
      {
        "text": "FTT",
        "priority": 10
      },
      {
        "text": "developmental delay",
        "priority": 10
      },
      {
        "text": "autism spectrum",
        "priority": 10
      },
      {
        "text": "ASD",
        "priority": 10
      },
      {
        "text": "amoxicillin",
        "priority": 10
      },
      {
        "text": "augmentin",
        "priority": 10
      },
      {
        "text": "azithromycin",
        "priority": 10
      },
      {
        "text": "cefdinir",
        "priority": 10
      },
      {
        "text": "prednisolone",
        "priority": 10
      },
      {
        "text": "dexamethasone",
        "priority": 10
      },
      {
        "text": "ondansetron",
        "priority": 10
      },
      {
        "text": "Tylenol",
        "priority": 10
      },
      {
        "text": "Motrin",
        "priority": 10
      },
      {
        "text": "Benadryl",
        "priority": 10
      },
      {
        "text": "diphenhydramine",
        "priority": 10
      },
      {
        "text": "cetirizine",
        "priority": 10
      },
      {
        "text": "montelukast",
        "priority": 10
      },
      {
        "text": "immunization",
        "priority": 6
      },
      {
        "text": "vaccination",
        "priority": 6
      },
      {
        "text": "growth chart",
        "priority": 6
      },
      {
        "text": "percentile",
        "priority": 6
      },
      {
        "text": "milestone",
        "priority": 6
      },
      {
        "text": "developmental",
        "priority": 6
      },
      {
        "text": "newborn",
        "priority": 6
      },
      {
        "text": "infant",
        "priority": 6
      },
      {
        "text": "toddler",
        "priority": 6
      },
      {
        "text": "adolescent",
        "priority": 6
      },
      {
        "text": "well-child",
        "priority": 6
      }
    ],
    "dermatology": [
      {
        "text": "eczema",
        "priority": 10
      },
      {
        "text": "atopic dermatitis",
        "priority": 10
      },
      {
        "text": "psoriasis",
        "priority": 10
      },
      {
        "text": "acne",
        "priority": 10
      },
      {
        "text": "rosacea",
        "priority": 10
      },
      {
        "text": "seborrheic",
        "priority": 10
      },
      {
        "text": "contact dermatitis",
        "priority": 10
      },
      {
        "text": "urticaria",
        "priority": 10
      },
      {
        "text": "hives",
        "priority": 10
      },
      {
        "text": "angioedema",
        "priority": 10
      },
      {
        "text": "cellulitis",
        "priority": 10
      },
      {
        "text": "abscess",
        "priority": 10
      },
      {
        "text": "folliculitis",
        "priority": 10
      },
      {
        "text": "impetigo",
        "priority": 10
      },
      {
        "text": "herpes zoster",
        "priority": 10
      },
      {
        "text": "shingles",
        "priority": 10
      },
      {
        "text": "tinea",
        "priority": 10
      },
      {
        "text": "onychomycosis",
        "priority": 10
      },
      {
        "text": "wart",
        "priority": 10
      },
      {
        "text": "verruca",
        "priority": 10
      },
      {
        "text": "basal cell",
        "priority": 10
      },
      {
        "text": "squamous cell",
        "priority": 10
      },
      {
        "text": "melanoma",
        "priority": 10
      },
      {
        "text": "nevus",
        "priority": 10
      },
      {
        "text": "mole",
        "priority": 10
      },
      {
        "text": "hydrocortisone",
        "priority": 10
      },
      {
        "text": "triamcinolone",
        "priority": 10
      },
      {
        "text": "clobetasol",
        "priority": 10
      },
      {
        "text": "betamethasone",
        "priority": 10
      },
      {
        "text": "tacrolimus",
        "priority": 10
      },
      {
        "text": "pimecrolimus",
        "priority": 10
      },
      {
        "text": "tretinoin",
        "priority": 10
      },
      {
        "text": "adapalene",
        "priority": 10
      },
      {
        "text": "benzoyl peroxide",
        "priority": 10
      },
      {
        "text": "clindamycin",
        "priority": 10
      },
      {
        "text": "mupirocin",
        "priority": 10
      },
      {
        "text": "ketoconazole",
        "priority": 10
      },
      {
        "text": "terbinafine",
        "priority": 10
      },
      {
        "text": "acyclovir",
        "priority": 10
      },
      {
        "text": "valacyclovir",
        "priority": 10
      },
      {
        "text": "famciclovir",
        "priority": 10
      },
      {
        "text": "fluconazole",
        "priority": 10
      },
      {
        "text": "itraconazole",
        "priority": 10
      },
      {
        "text": "isotretinoin",
        "priority": 10
      },
      {
        "text": "doxycycline",
        "priority": 10
      },
      {
        "text": "minocycline",
        "priority": 10
      },
      {
        "text": "spironolactone",
        "priority": 10
      },
      {
        "text": "dupilumab",
        "priority": 10
      },
      {
        "text": "secukinumab",
        "priority": 10
      },
      {
        "text": "ustekinumab",
        "priority": 10
      },
      {
        "text": "ixekizumab",
        "priority": 10
      },
      {
        "text": "risankizumab",
        "priority": 10
      },
      {
        "text": "guselkumab",
        "priority": 10
      },
      {
        "text": "Zovirax",
        "priority": 10
      },
      {
        "text": "Valtrex",
        "priority": 10
      },
      {
        "text": "Famvir",
        "priority": 10
      },
      {
        "text": "Protopic",
        "priority": 10
      },
      {
        "text": "Elidel",
        "priority": 10
      },
      {
        "text": "Retin-A",
        "priority": 10
      },
      {
        "text": "Differin",
        "priority": 10
      },
      {
        "text": "Epiduo",
        "priority": 10
      },
      {
        "text": "Bactroban",
        "priority": 10
      },
      {
        "text": "Nizoral",
        "priority": 10
      },
      {
        "text": "Lamisil",
        "priority": 10
      },
      {
        "text": "Accutane",
        "priority": 10
      },
      {
        "text": "Absorica",
        "priority": 10
      },
      {
        "text": "Claravis",
        "priority": 10
      },
      {
        "text": "Temovate",
        "priority": 10
      },
      {
        "text": "Kenalog",
        "priority": 10
      },
      {
        "text": "Dupixent",
        "priority": 10
      },
      {
        "text": "Stelara",
        "priority": 10
      },
      {
        "text": "Cosentyx",
        "priority": 10
      },
      {
        "text": "Taltz",
        "priority": 10
      },
      {
        "text": "Skyrizi",
        "priority": 10
      },
      {
        "text": "Tremfya",
        "priority": 10
      },
      {
        "text": "Eucrisa",
        "priority": 10
      },
      {
        "text": "Otezla",
        "priority": 10
      },
      {
        "text": "lesion",
        "priority": 6
      },
      {
        "text": "papule",
        "priority": 6
      },
      {
        "text": "plaque",
        "priority": 6
      },
      {
        "text": "vesicle",
        "priority": 6
      },
      {
        "text": "pustule",
        "priority": 6
      },
      {
        "text": "nodule",
        "priority": 6
      },
      {
        "text": "macule",
        "priority": 6
      },
      {
        "text": "patch",
        "priority": 6
      },
      {
        "text": "erythema",
        "priority": 6
      },
      {
        "text": "pruritus",
        "priority": 6
      },
      {
        "text": "excoriation",
        "priority": 6
      },
      {
        "text": "lichenification",
        "priority": 6
      },
      {
        "text": "biopsy",
        "priority": 6
      },
      {
        "text": "cryotherapy",
        "priority": 6
      },
      {
        "text": "excision",
        "priority": 6
      }
    ],
    "obgyn": [
      {
        "text": "pregnancy",
        "priority": 10
      },
      {
        "text": "gravida",
        "priority": 10
      },
      {
        "text": "para",
        "priority": 10
      },
      {
        "text": "trimester",
        "priority": 10
      },
      {
        "text": "gestational",
        "priority": 10
      },
      {
        "text": "preeclampsia",
        "priority": 10
      },
      {
        "text": "eclampsia",
        "priority": 10
      },
      {
        "text": "placenta previa",
        "priority": 10
      },
      {
        "text": "placental abruption",
        "priority": 10
      },
      {
        "text": "ectopic pregnancy",
        "priority": 10
      },
      {
        "text": "miscarriage",
        "priority": 10
      },
      {
        "text": "spontaneous abortion",
        "priority": 10
      },
      {
        "text": "preterm labor",
        "priority": 10
      },
      {
        "text": "PPROM",
        "priority": 10
      },
      {
        "text": "gestational diabetes",
        "priority": 10
      },
      {
        "text": "GDM",
        "priority": 10
      },
      {
        "text": "HELLP syndrome",
        "priority": 10
      },
      {
        "text": "postpartum hemorrhage",
        "priority": 10
      },
      {
        "text": "PPH",
        "priority": 10
      },
      {
        "text": "breech",
        "priority": 10
      },
      {
        "text": "cesarean",
        "priority": 10
      },
      {
        "text": "C-section",
        "priority": 10
      },
      {
        "text": "VBAC",
        "priority": 10
      },
      {
        "text": "fetal distress",
        "priority": 10
      },
      {
        "text": "oligohydramnios",
        "priority": 10
      },
      {
        "text": "polyhydramnios",
        "priority": 10
      },
      {
        "text": "intrauterine growth restriction",
        "priority": 10
      },
      {
        "text": "IUGR",
        "priority": 10
      },
      {
        "text": "macrosomia",
        "priority": 10
      },
      {
        "text": "endometriosis",
        "priority": 10
      },
      {
        "text": "adenomyosis",
        "priority": 10
      },
      {
        "text": "fibroids",
        "priority": 10
      },
      {
        "text": "leiomyoma",
        "priority": 10
      },
      {
        "text": "ovarian cyst",
        "priority": 10
      },
      {
        "text": "PCOS",
        "priority": 10
      },
      {
        "text": "polycystic ovarian",
        "priority": 10
      },
      {
        "text": "dysmenorrhea",
        "priority": 10
      },
      {
        "text": "menorrhagia",
        "priority": 10
      },
      {
        "text": "amenorrhea",
        "priority": 10
      },
      {
        "text": "cervical dysplasia",
        "priority": 10
      },
      {
        "text": "CIN",
        "priority": 10
      },
      {
        "text": "HPV",
        "priority": 10
      },
      {
        "text": "pelvic inflammatory disease",
        "priority": 10
      },
      {
        "text": "PID",
        "priority": 10
      },
      {
        "text": "vaginitis",
        "priority": 10
      },
      {
        "text": "bacterial vaginosis",
        "priority": 10
      },
      {
        "text": "candidiasis",
        "priority": 10
      },
      {
        "text": "cervicitis",
        "priority": 10
      },
      {
        "text": "vulvodynia",
        "priority": 10
      },
      {
        "text": "prolapse",
        "priority": 10
      },
      {
        "text": "incontinence",
        "priority": 10
      },
      {
        "text": "oxytocin",
        "priority": 10
      },
      {
        "text": "pitocin",
        "priority": 10
      },
      {
        "text": "misoprostol",
        "priority": 10
      },
      {
        "text": "magnesium sulfate",
        "priority": 10
      },
      {
        "text": "terbutaline",
        "priority": 10
      },
      {
        "text": "betamethasone",
        "priority": 10
      },
      {
        "text": "progesterone",
        "priority": 10
      },
      {
        "text": "estrogen",
        "priority": 10
      },
      {
        "text": "contraceptive",
        "priority": 10
      },
      {
        "text": "IUD",
        "priority": 10
      },
      {
        "text": "Mirena",
        "priority": 10
      },
      {
        "text": "Nexplanon",
        "priority": 10
      },
      {
        "text": "clomiphene",
        "priority": 10
      },
      {
        "text": "letrozole",
        "priority": 10
      },
      {
        "text": "methotrexate",
        "priority": 10
      },
      {
        "text": "Rhogam",
        "priority": 10
      },
      {
        "text": "colposcopy",
        "priority": 6
      },
      {
        "text": "hysteroscopy",
        "priority": 6
      },
      {
        "text": "laparoscopy",
        "priority": 6
      },
      {
        "text": "hysterectomy",
        "priority": 6
      },
      {
        "text": "oophorectomy",
        "priority": 6
      },
      {
        "text": "salpingectomy",
        "priority": 6
      },
      {
        "text": "D&C",
        "priority": 6
      },
      {
        "text": "dilation and curettage",
        "priority": 6
      },
      {
        "text": "amniocentesis",
        "priority": 6
      },
      {
        "text": "chorionic villus sampling",
        "priority": 6
      },
      {
        "text": "CVS",
        "priority": 6
      },
      {
        "text": "fetal monitoring",
        "priority": 6
      },
      {
        "text": "NST",
        "priority": 6
      },
      {
        "text": "nonstress test",
        "priority": 6
      },
      {
        "text": "biophysical profile",
        "priority": 6
      },
      {
        "text": "BPP",
        "priority": 6
      },
      {
        "text": "Pap smear",
        "priority": 6
      },
      {
        "text": "LEEP",
        "priority": 6
      }
    ],
    "anesthesiology": [
      {
        "text": "general anesthesia",
        "priority": 10
      },
      {
        "text": "regional anesthesia",
        "priority": 10
      },
      {
        "text": "local anesthesia",
        "priority": 10
      },
      {
        "text": "sedation",
        "priority": 10
      },
      {
        "text": "MAC",
        "priority": 10
      },
      {
        "text": "monitored anesthesia care",
        "priority": 10
      },
      {
        "text": "spinal anesthesia",
        "priority": 10
      },
      {
        "text": "epidural",
        "priority": 10
      },
      {
        "text": "nerve block",
        "priority": 10
      },
      {
        "text": "brachial plexus block",
        "priority": 10
      },
      {
        "text": "femoral nerve block",
        "priority": 10
      },
      {
        "text": "interscalene block",
        "priority": 10
      },
      {
        "text": "axillary block",
        "priority": 10
      },
      {
        "text": "TAP block",
        "priority": 10
      },
      {
        "text": "paravertebral block",
        "priority": 10
      },
      {
        "text": "propofol",
        "priority": 10
      },
      {
        "text": "ketamine",
        "priority": 10
      },
      {
        "text": "etomidate",
        "priority": 10
      },
      {
        "text": "midazolam",
        "priority": 10
      },
      {
        "text": "fentanyl",
        "priority": 10
      },
      {
        "text": "sufentanil",
        "priority": 10
      },
      {
        "text": "remifentanil",
        "priority": 10
      },
      {
        "text": "morphine",
        "priority": 10
      },
      {
        "text": "hydromorphone",
        "priority": 10
      },
      {
        "text": "sevoflurane",
        "priority": 10
      },
      {
        "text": "desflurane",
        "priority": 10
      },
      {
        "text": "isoflurane",
        "priority": 10
      },
      {
        "text": "nitrous oxide",
        "priority": 10
      },
      {
        "text": "lidocaine",
        "priority": 10
      },
      {
        "text": "bupivacaine",
        "priority": 10
      },
      {
        "text": "ropivacaine",
        "priority": 10
      },
      {
        "text": "chloroprocaine",
        "priority": 10
      },
      {
        "text": "succinylcholine",
        "priority": 10
      },
      {
        "text": "rocuronium",
        "priority": 10
      },
      {
        "text": "vecuronium",
        "priority": 10
      },
      {
        "text": "cisatracurium",
        "priority": 10
      },
      {
        "text": "neostigmine",
        "priority": 10
      },
      {
        "text": "sugammadex",
        "priority": 10
      },
      {
        "text": "dexmedetomidine",
        "priority": 10
      },
      {
        "text": "precedex",
        "priority": 10
      },
      {
        "text": "intubation",
        "priority": 10
      },
      {
        "text": "extubation",
        "priority": 10
      },
      {
        "text": "laryngoscopy",
        "priority": 10
      },
      {
        "text": "endotracheal tube",
        "priority": 10
      },
      {
        "text": "ETT",
        "priority": 10
      },
      {
        "text": "LMA",
        "priority": 10
      },
      {
        "text": "laryngeal mask",
        "priority": 10
      },
      {
        "text": "supraglottic airway",
        "priority": 10
      },
      {
        "text": "difficult airway",
        "priority": 10
      },
      {
        "text": "Mallampati",
        "priority": 10
      },
      {
        "text": "cricothyrotomy",
        "priority": 10
      },
      {
        "text": "tracheostomy",
        "priority": 10
      },
      {
        "text": "end-tidal CO2",
        "priority": 6
      },
      {
        "text": "ETCO2",
        "priority": 6
      },
      {
        "text": "capnography",
        "priority": 6
      },
      {
        "text": "pulse oximetry",
        "priority": 6
      },
      {
        "text": "arterial line",
        "priority": 6
      },
      {
        "text": "A-line",
        "priority": 6
      },
      {
        "text": "central line",
        "priority": 6
      },
      {
        "text": "CVP",
        "priority": 6
      },
      {
        "text": "BIS",
        "priority": 6
      },
      {
        "text": "bispectral index",
        "priority": 6
      },
      {
        "text": "neuromuscular monitoring",
        "priority": 6
      },
      {
        "text": "train of four",
        "priority": 6
      },
      {
        "text": "TOF",
        "priority": 6
      },
      {
        "text": "aspiration",
        "priority": 6
      },
      {
        "text": "laryngospasm",
        "priority": 6
      },
      {
        "text": "bronchospasm",
        "priority": 6
      },
      {
        "text": "malignant hyperthermia",
        "priority": 6
      },
      {
        "text": "MH",
        "priority": 6
      },
      {
        "text": "anaphylaxis",
        "priority": 6
      },
      {
        "text": "hypotension",
        "priority": 6
      },
      {
        "text": "bradycardia",
        "priority": 6
      },
      {
        "text": "awareness",
        "priority": 6
      }
    ],
    "emergency": [
      {
        "text": "trauma",
        "priority": 10
      },
      {
        "text": "polytrauma",
        "priority": 10
      },
      {
        "text": "hemorrhage",
        "priority": 10
      },
      {
        "text": "shock",
        "priority": 10
      },
      {
        "text": "hypovolemic shock",
        "priority": 10
      },
      {
        "text": "septic shock",
        "priority": 10
      },
      {
        "text": "cardiogenic shock",
        "priority": 10
      },
      {
        "text": "anaphylactic shock",
        "priority": 10
      },
      {
        "text": "cardiac arrest",
        "priority": 10
      },
      {
        "text": "ROSC",
        "priority": 10
      },
      {
        "text": "return of spontaneous circulation",
        "priority": 10
      },
      {
        "text": "ACLS",
        "priority": 10
      },
      {
        "text": "ATLS",
        "priority": 10
      },
      {
        "text": "code blue",
        "priority": 10
      },
      {
        "text": "resuscitation",
        "priority": 10
      },
      {
        "text": "CPR",
        "priority": 10
      },
      {
        "text": "defibrillation",
        "priority": 10
      },
      {
        "text": "cardioversion",
        "priority": 10
      },
      {
        "text": "overdose",
        "priority": 10
      },
      {
        "text": "toxicity",
        "priority": 10
      },
      {
        "text": "poisoning",
        "priority": 10
      },
      {
        "text": "altered mental status",
        "priority": 10
      },
      {
        "text": "AMS",
        "priority": 10
      },
      {
        "text": "GCS",
        "priority": 10
      },
      {
        "text": "Glasgow coma scale",
        "priority": 10
      },
      {
        "text": "epinephrine",
        "priority": 10
      },
      {
        "text": "norepinephrine",
        "priority": 10
      },
      {
        "text": "vasopressin",
        "priority": 10
      },
      {
        "text": "atropine",
        "priority": 10
      },
      {
        "text": "amiodarone",
        "priority": 10
      },
      {
        "text": "adenosine",
        "priority": 10
      },
      {
        "text": "calcium chloride",
        "priority": 10
      },
      {
        "text": "sodium bicarbonate",
        "priority": 10
      },
      {
        "text": "naloxone",
        "priority": 10
      },
      {
        "text": "Narcan",
        "priority": 10
      },
      {
        "text": "flumazenil",
        "priority": 10
      },
      {
        "text": "activated charcoal",
        "priority": 10
      },
      {
        "text": "N-acetylcysteine",
        "priority": 10
      },
      {
        "text": "NAC",
        "priority": 10
      },
      {
        "text": "TXA",
        "priority": 10
      },
      {
        "text": "tranexamic acid",
        "priority": 10
      },
      {
        "text": "intubation",
        "priority": 6
      },
      {
        "text": "RSI",
        "priority": 6
      },
      {
        "text": "rapid sequence",
        "priority": 6
      },
      {
        "text": "chest tube",
        "priority": 6
      },
      {
        "text": "thoracostomy",
        "priority": 6
      },
      {
        "text": "central line",
        "priority": 6
      },
      {
        "text": "IO",
        "priority": 6
      },
      {
        "text": "intraosseous",
        "priority": 6
      },
      {
        "text": "fasciotomy",
        "priority": 6
      },
      {
        "text": "cricothyrotomy",
        "priority": 6
      },
      {
        "text": "pericardiocentesis",
        "priority": 6
      },
      {
        "text": "FAST exam",
        "priority": 6
      },
      {
        "text": "e-FAST",
        "priority": 6
      },
      {
        "text": "reduction",
        "priority": 6
      },
      {
        "text": "splinting",
        "priority": 6
      },
      {
        "text": "suturing",
        "priority": 6
      },
      {
        "text": "laceration repair",
        "priority": 6
      }
    ],
    "nephrology": [
      {
        "text": "chronic kidney disease",
        "priority": 10
      },
      {
        "text": "CKD",
        "priority": 10
      },
      {
        "text": "acute kidney injury",
        "priority": 10
      },
      {
        "text": "AKI",
        "priority": 10
      },
      {
        "text": "end-stage renal disease",
        "priority": 10
      },
      {
        "text": "ESRD",
        "priority": 10
      },
      {
        "text": "glomerulonephritis",
        "priority": 10
      },
      {
        "text": "nephrotic syndrome",
        "priority": 10
      },
      {
        "text": "nephritis",
        "priority": 10
      },
      {
        "text": "pyelonephritis",
        "priority": 10
      },
      {
        "text": "polycystic kidney disease",
        "priority": 10
      },
      {
        "text": "PKD",
        "priority": 10
      },
      {
        "text": "renal artery stenosis",
        "priority": 10
      },
      {
        "text": "hydronephrosis",
        "priority": 10
      },
      {
        "text": "nephrolithiasis",
        "priority": 10
      },
      {
        "text": "kidney stone",
        "priority": 10
      },
      {
        "text": "proteinuria",
        "priority": 10
      },
      {
        "text": "hematuria",
        "priority": 10
      },
      {
        "text": "azotemia",
        "priority": 10
      },
      {
        "text": "uremia",
        "priority": 10
      },
      {
        "text": "hyperkalemia",
        "priority": 10
      },
      {
        "text": "hypokalemia",
        "priority": 10
      },
      {
        "text": "hypernatremia",
        "priority": 10
      },
      {
        "text": "hyponatremia",
        "priority": 10
      },
      {
        "text": "hypercalcemia",
        "priority": 10
      },
      {
        "text": "hypocalcemia",
        "priority": 10
      },
      {
        "text": "hyperphosphatemia",
        "priority": 10
      },
      {
        "text": "metabolic acidosis",
        "priority": 10
      },
      {
        "text": "metabolic alkalosis",
        "priority": 10
      },
      {
        "text": "ACE inhibitor",
        "priority": 10
      },
      {
        "text": "ARB",
        "priority": 10
      },
      {
        "text": "diuretic",
        "priority": 10
      },
      {
        "text": "furosemide",
        "priority": 10
      },
      {
        "text": "Lasix",
        "priority": 10
      },
      {
        "text": "spironolactone",
        "priority": 10
      },
      {
        "text": "metolazone",
        "priority": 10
      },
      {
        "text": "torsemide",
        "priority": 10
      },
      {
        "text": "sodium polystyrene",
        "priority": 10
      },
      {
        "text": "Kayexalate",
        "priority": 10
      },
      {
        "text": "patiromer",
        "priority": 10
      },
      {
        "text": "sevelamer",
        "priority": 10
      },
      {
        "text": "calcitriol",
        "priority": 10
      },
      {
        "text": "erythropoietin",
        "priority": 10
      },
      {
        "text": "EPO",
        "priority": 10
      },
      {
        "text": "darbepoetin",
        "priority": 10
      },
      {
        "text": "hemodialysis",
        "priority": 6
      },
      {
        "text": "HD",
        "priority": 6
      },
      {
        "text": "peritoneal dialysis",
        "priority": 6
      },
      {
        "text": "PD",
        "priority": 6
      },
      {
        "text": "CRRT",
        "priority": 6
      },
      {
        "text": "continuous renal replacement",
        "priority": 6
      },
      {
        "text": "dialysis catheter",
        "priority": 6
      },
      {
        "text": "AV fistula",
        "priority": 6
      },
      {
        "text": "arteriovenous fistula",
        "priority": 6
      },
      {
        "text": "AV graft",
        "priority": 6
      },
      {
        "text": "Kt/V",
        "priority": 6
      },
      {
        "text": "URR",
        "priority": 6
      },
      {
        "text": "GFR",
        "priority": 6
      },
      {
        "text": "glomerular filtration rate",
        "priority": 6
      },
      {
        "text": "eGFR",
        "priority": 6
      },
      {
        "text": "creatinine",
        "priority": 6
      },
      {
        "text": "BUN",
        "priority": 6
      },
      {
        "text": "urine protein",
        "priority": 6
      },
      {
        "text": "albumin-creatinine ratio",
        "priority": 6
      },
      {
        "text": "renal biopsy",
        "priority": 6
      }
    ],
    "urology": [
      {
        "text": "benign prostatic hyperplasia",
        "priority": 10
      },
      {
        "text": "BPH",
        "priority": 10
      },
      {
        "text": "prostate cancer",
        "priority": 10
      },
      {
        "text": "PSA",
        "priority": 10
      },
      {
        "text": "bladder cancer",
        "priority": 10
      },
      {
        "text": "renal cell carcinoma",
        "priority": 10
      },
      {
        "text": "testicular cancer",
        "priority": 10
      },
      {
        "text": "urinary retention",
        "priority": 10
      },
      {
        "text": "urinary incontinence",
        "priority": 10
      },
      {
        "text": "overactive bladder",
        "priority": 10
      },
      {
        "text": "OAB",
        "priority": 10
      },
      {
        "text": "stress incontinence",
        "priority": 10
      },
      {
        "text": "urge incontinence",
        "priority": 10
      },
      {
        "text": "urethral stricture",
        "priority": 10
      },
      {
        "text": "hydrocele",
        "priority": 10
      },
      {
        "text": "varicocele",
        "priority": 10
      },
      {
        "text": "epididymitis",
        "priority": 10
      },
      {
        "text": "orchitis",
        "priority": 10
      },
      {
        "text": "prostatitis",
        "priority": 10
      },
      {
        "text": "erectile dysfunction",
        "priority": 10
      },
      {
        "text": "ED",
        "priority": 10
      },
      {
        "text": "Peyronie disease",
        "priority": 10
      },
      {
        "text": "phimosis",
        "priority": 10
      },
      {
        "text": "kidney stone",
        "priority": 10
      },
      {
        "text": "ureteral stone",
        "priority": 10
      },
      {
        "text": "bladder stone",
        "priority": 10
      },
      {
        "text": "tamsulosin",
        "priority": 10
      },
      {
        "text": "Flomax",
        "priority": 10
      },
      {
        "text": "alfuzosin",
        "priority": 10
      },
      {
        "text": "finasteride",
        "priority": 10
      },
      {
        "text": "dutasteride",
        "priority": 10
      },
      {
        "text": "sildenafil",
        "priority": 10
      },
      {
        "text": "tadalafil",
        "priority": 10
      },
      {
        "text": "oxybutynin",
        "priority": 10
      },
      {
        "text": "tolterodine",
        "priority": 10
      },
      {
        "text": "solifenacin",
        "priority": 10
      },
      {
        "text": "mirabegron",
        "priority": 10
      },
      {
        "text": "cystoscopy",
        "priority": 6
      },
      {
        "text": "ureteroscopy",
        "priority": 6
      },
      {
        "text": "TURP",
        "priority": 6
      },
      {
        "text": "transurethral resection",
        "priority": 6
      },
      {
        "text": "prostatectomy",
        "priority": 6
      },
      {
        "text": "nephrectomy",
        "priority": 6
      },
      {
        "text": "cystectomy",
        "priority": 6
      },
      {
        "text": "lithotripsy",
        "priority": 6
      },
      {
        "text": "ESWL",
        "priority": 6
      },
      {
        "text": "urodynamics",
        "priority": 6
      },
      {
        "text": "circumcision",
        "priority": 6
      },
      {
        "text": "vasectomy",
        "priority": 6
      },
      {
        "text": "orchiectomy",
        "priority": 6
      },
      {
        "text": "ureteral stent",
        "priority": 6
      },
      {
        "text": "nephrostomy",
        "priority": 6
      },
      {
        "text": "suprapubic catheter",
        "priority": 6
      },
      {
        "text": "Foley catheter",
        "priority": 6
      }
    ],
    "ophthalmology": [
      {
        "text": "cataract",
        "priority": 10
      },
      {
        "text": "glaucoma",
        "priority": 10
      },
      {
        "text": "open-angle glaucoma",
        "priority": 10
      },
      {
        "text": "angle-closure glaucoma",
        "priority": 10
      },
      {
        "text": "macular degeneration",
        "priority": 10
      },
      {
        "text": "AMD",
        "priority": 10
      },
      {
        "text": "diabetic retinopathy",
        "priority": 10
      },
      {
        "text": "retinal detachment",
        "priority": 10
      },
      {
        "text": "uveitis",
        "priority": 10
      },
      {
        "text": "iritis",
        "priority": 10
      },
      {
        "text": "conjunctivitis",
        "priority": 10
      },
      {
        "text": "keratitis",
        "priority": 10
      },
      {
        "text": "corneal ulcer",
        "priority": 10
      },
      {
        "text": "corneal abrasion",
        "priority": 10
      },
      {
        "text": "dry eye",
        "priority": 10
      },
      {
        "text": "blepharitis",
        "priority": 10
      },
      {
        "text": "chalazion",
        "priority": 10
      },
      {
        "text": "hordeolum",
        "priority": 10
      },
      {
        "text": "stye",
        "priority": 10
      },
      {
        "text": "ptosis",
        "priority": 10
      },
      {
        "text": "ectropion",
        "priority": 10
      },
      {
        "text": "entropion",
        "priority": 10
      },
      {
        "text": "strabismus",
        "priority": 10
      },
      {
        "text": "amblyopia",
        "priority": 10
      },
      {
        "text": "myopia",
        "priority": 10
      },
      {
        "text": "hyperopia",
        "priority": 10
      },
      {
        "text": "astigmatism",
        "priority": 10
      },
      {
        "text": "presbyopia",
        "priority": 10
      },
      {
        "text": "latanoprost",
        "priority": 10
      },
      {
        "text": "timolol",
        "priority": 10
      },
      {
        "text": "brimonidine",
        "priority": 10
      },
      {
        "text": "dorzolamide",
        "priority": 10
      },
      {
        "text": "pilocarpine",
        "priority": 10
      },
      {
        "text": "prednisolone acetate",
        "priority": 10
      },
      {
        "text": "cyclopentolate",
        "priority": 10
      },
      {
        "text": "tropicamide",
        "priority": 10
      },
      {
        "text": "atropine",
        "priority": 10
      },
      {
        "text": "erythromycin ophthalmic",
        "priority": 10
      },
      {
        "text": "moxifloxacin ophthalmic",
        "priority": 10
      },
      {
        "text": "artificial tears",
        "priority": 10
      },
      {
        "text": "Restasis",
        "priority": 10
      },
      {
        "text": "cyclosporine",
        "priority": 10
      },
      {
        "text": "anti-VEGF",
        "priority": 10
      },
      {
        "text": "ranibizumab",
        "priority": 10
      },
      {
        "text": "bevacizumab",
        "priority": 10
      },
      {
        "text": "aflibercept",
        "priority": 10
      },
      {
        "text": "cataract surgery",
        "priority": 6
      },
      {
        "text": "phacoemulsification",
        "priority": 6
      },
      {
        "text": "IOL",
        "priority": 6
      },
      {
        "text": "intraocular lens",
        "priority": 6
      },
      {
        "text": "trabeculectomy",
        "priority": 6
      },
      {
        "text": "LASIK",
        "priority": 6
      },
      {
        "text": "PRK",
        "priority": 6
      },
      {
        "text": "vitrectomy",
        "priority": 6
      },
      {
        "text": "laser photocoagulation",
        "priority": 6
      },
      {
        "text": "intravitreal injection",
        "priority": 6
      },
      {
        "text": "slit lamp",
        "priority": 6
      },
      {
        "text": "fundoscopy",
        "priority": 6
      },
      {
        "text": "tonometry",
        "priority": 6
      },
      {
        "text": "IOP",
        "priority": 6
      },
      {
        "text": "intraocular pressure",
        "priority": 6
      },
      {
        "text": "visual acuity",
        "priority": 6
      },
      {
        "text": "visual field",
        "priority": 6
      },
      {
        "text": "OCT",
        "priority": 6
      },
      {
        "text": "optical coherence tomography",
        "priority": 6
      }
    ],
    "ent": [
      {
        "text": "sinusitis",
        "priority": 10
      },
      {
        "text": "rhinitis",
        "priority": 10
      },
      {
        "text": "allergic rhinitis",
        "priority": 10
      },
      {
        "text": "nasal polyps",
        "priority": 10
      },
      {
        "text": "deviated septum",
        "priority": 10
      },
      {
        "text": "epistaxis",
        "priority": 10
      },
      {
        "text": "nosebleed",
        "priority": 10
      },
      {
        "text": "tonsillitis",
        "priority": 10
      },
      {
        "text": "pharyngitis",
        "priority": 10
      },
      {
        "text": "laryngitis",
        "priority": 10
      },
      {
        "text": "strep throat",
        "priority": 10
      },
      {
        "text": "peritonsillar abscess",
        "priority": 10
      },
      {
        "text": "quinsy",
        "priority": 10
      },
      {
        "text": "otitis media",
        "priority": 10
      },
      {
        "text": "otitis externa",
        "priority": 10
      },
      {
        "text": "swimmer ear",
        "priority": 10
      },
      {
        "text": "cholesteatoma",
        "priority": 10
      },
      {
        "text": "tympanic membrane perforation",
        "priority": 10
      },
      {
        "text": "hearing loss",
        "priority": 10
      },
      {
        "text": "sensorineural hearing loss",
        "priority": 10
      },
      {
        "text": "conductive hearing loss",
        "priority": 10
      },
      {
        "text": "tinnitus",
        "priority": 10
      },
      {
        "text": "vertigo",
        "priority": 10
      },
      {
        "text": "Meniere disease",
        "priority": 10
      },
      {
        "text": "BPPV",
        "priority": 10
      },
      {
        "text": "benign paroxysmal positional vertigo",
        "priority": 10
      },
      {
        "text": "sleep apnea",
        "priority": 10
      },
      {
        "text": "OSA",
        "priority": 10
      },
      {
        "text": "vocal cord dysfunction",
        "priority": 10
      },
      {
        "text": "laryngeal cancer",
        "priority": 10
      },
      {
        "text": "thyroid nodule",
        "priority": 10
      },
      {
        "text": "head and neck cancer",
        "priority": 10
      },
      {
        "text": "fluticasone nasal",
        "priority": 10
      },
      {
        "text": "mometasone",
        "priority": 10
      },
      {
        "text": "oxymetazoline",
        "priority": 10
      },
      {
        "text": "Afrin",
        "priority": 10
      },
      {
        "text": "pseudoephedrine",
        "priority": 10
      },
      {
        "text": "guaifenesin",
        "priority": 10
      },
      {
        "text": "amoxicillin-clavulanate",
        "priority": 10
      },
      {
        "text": "Augmentin",
        "priority": 10
      },
      {
        "text": "ciprofloxacin otic",
        "priority": 10
      },
      {
        "text": "ofloxacin otic",
        "priority": 10
      },
      {
        "text": "tonsillectomy",
        "priority": 6
      },
      {
        "text": "adenoidectomy",
        "priority": 6
      },
      {
        "text": "septoplasty",
        "priority": 6
      },
      {
        "text": "rhinoplasty",
        "priority": 6
      },
      {
        "text": "FESS",
        "priority": 6
      },
      {
        "text": "functional endoscopic sinus surgery",
        "priority": 6
      },
      {
        "text": "myringotomy",
        "priority": 6
      },
      {
        "text": "tympanostomy tubes",
        "priority": 6
      },
      {
        "text": "PE tubes",
        "priority": 6
      },
      {
        "text": "mastoidectomy",
        "priority": 6
      },
      {
        "text": "tympanoplasty",
        "priority": 6
      },
      {
        "text": "stapedectomy",
        "priority": 6
      },
      {
        "text": "cochlear implant",
        "priority": 6
      },
      {
        "text": "laryngoscopy",
        "priority": 6
      },
      {
        "text": "audiometry",
        "priority": 6
      },
      {
        "text": "tympanometry",
        "priority": 6
      },
      {
        "text": "thyroidectomy",
        "priority": 6
      },
      {
        "text": "parotidectomy",
        "priority": 6
      },
      {
        "text": "neck dissection",
        "priority": 6
      }
    ],
    "rheumatology": [
      {
        "text": "rheumatoid arthritis",
        "priority": 10
      },
      {
        "text": "RA",
        "priority": 10
      },
      {
        "text": "systemic lupus erythematosus",
        "priority": 10
      },
      {
        "text": "SLE",
        "priority": 10
      },
      {
        "text": "lupus",
        "priority": 10
      },
      {
        "text": "psoriatic arthritis",
        "priority": 10
      },
      {
        "text": "PsA",
        "priority": 10
      },
      {
        "text": "ankylosing spondylitis",
        "priority": 10
      },
      {
        "text": "AS",
        "priority": 10
      },
      {
        "text": "gout",
        "priority": 10
      },
      {
        "text": "pseudogout",
        "priority": 10
      },
      {
        "text": "osteoarthritis",
        "priority": 10
      },
      {
        "text": "OA",
        "priority": 10
      },
      {
        "text": "fibromyalgia",
        "priority": 10
      },
      {
        "text": "Sjogren syndrome",
        "priority": 10
      },
      {
        "text": "scleroderma",
        "priority": 10
      },
      {
        "text": "systemic sclerosis",
        "priority": 10
      },
      {
        "text": "dermatomyositis",
        "priority": 10
      },
      {
        "text": "polymyositis",
        "priority": 10
      },
      {
        "text": "polymyalgia rheumatica",
        "priority": 10
      },
      {
        "text": "PMR",
        "priority": 10
      },
      {
        "text": "giant cell arteritis",
        "priority": 10
      },
      {
        "text": "GCA",
        "priority": 10
      },
      {
        "text": "temporal arteritis",
        "priority": 10
      },
      {
        "text": "vasculitis",
        "priority": 10
      },
      {
        "text": "ANCA vasculitis",
        "priority": 10
      },
      {
        "text": "reactive arthritis",
        "priority": 10
      },
      {
        "text": "juvenile idiopathic arthritis",
        "priority": 10
      },
      {
        "text": "JIA",
        "priority": 10
      },
      {
        "text": "methotrexate",
        "priority": 10
      },
      {
        "text": "hydroxychloroquine",
        "priority": 10
      },
      {
        "text": "Plaquenil",
        "priority": 10
      },
      {
        "text": "sulfasalazine",
        "priority": 10
      },
      {
        "text": "leflunomide",
        "priority": 10
      },
      {
        "text": "azathioprine",
        "priority": 10
      },
      {
        "text": "mycophenolate",
        "priority": 10
      },
      {
        "text": "cyclosporine",
        "priority": 10
      },
      {
        "text": "cyclophosphamide",
        "priority": 10
      },
      {
        "text": "prednisone",
        "priority": 10
      },
      {
        "text": "methylprednisolone",
        "priority": 10
      },
      {
        "text": "TNF inhibitor",
        "priority": 10
      },
      {
        "text": "adalimumab",
        "priority": 10
      },
      {
        "text": "Humira",
        "priority": 10
      },
      {
        "text": "etanercept",
        "priority": 10
      },
      {
        "text": "Enbrel",
        "priority": 10
      },
      {
        "text": "infliximab",
        "priority": 10
      },
      {
        "text": "Remicade",
        "priority": 10
      },
      {
        "text": "certolizumab",
        "priority": 10
      },
      {
        "text": "golimumab",
        "priority": 10
      },
      {
        "text": "tocilizumab",
        "priority": 10
      },
      {
        "text": "rituximab",
        "priority": 10
      },
      {
        "text": "abatacept",
        "priority": 10
      },
      {
        "text": "tofacitinib",
        "priority": 10
      },
      {
        "text": "baricitinib",
        "priority": 10
      },
      {
        "text": "upadacitinib",
        "priority": 10
      },
      {
        "text": "colchicine",
        "priority": 10
      },
      {
        "text": "allopurinol",
        "priority": 10
      },
      {
        "text": "febuxostat",
        "priority": 10
      },
      {
        "text": "secukinumab",
        "priority": 10
      },
      {
        "text": "ixekizumab",
        "priority": 10
      },
      {
        "text": "guselkumab",
        "priority": 10
      },
      {
        "text": "risankizumab",
        "priority": 10
      },
      {
        "text": "sarilumab",
        "priority": 10
      },
      {
        "text": "belimumab",
        "priority": 10
      },
      {
        "text": "anifrolumab",
        "priority": 10
      },
      {
        "text": "pegloticase",
        "priority": 10
      },
      {
        "text": "apremilast",
        "priority": 10
      },
      {
        "text": "JAK inhibitor",
        "priority": 10
      },
      {
        "text": "Trexall",
        "priority": 10
      },
      {
        "text": "Otrexup",
        "priority": 10
      },
      {
        "text": "Rasuvo",
        "priority": 10
      },
      {
        "text": "Arava",
        "priority": 10
      },
      {
        "text": "Imuran",
        "priority": 10
      },
      {
        "text": "CellCept",
        "priority": 10
      },
      {
        "text": "Neoral",
        "priority": 10
      },
      {
        "text": "Cytoxan",
        "priority": 10
      },
      {
        "text": "Cimzia",
        "priority": 10
      },
      {
        "text": "Simponi",
        "priority": 10
      },
      {
        "text": "Actemra",
        "priority": 10
      },
      {
        "text": "Rituxan",
        "priority": 10
      },
      {
        "text": "Orencia",
        "priority": 10
      },
      {
        "text": "Xeljanz",
        "priority": 10
      },
      {
        "text": "Olumiant",
        "priority": 10
      },
      {
        "text": "Rinvoq",
        "priority": 10
      },
      {
        "text": "Colcrys",
        "priority": 10
      },
      {
        "text": "Zyloprim",
        "priority": 10
      },
      {
        "text": "Uloric",
        "priority": 10
      },
      {
        "text": "Cosentyx",
        "priority": 10
      },
      {
        "text": "Taltz",
        "priority": 10
      },
      {
        "text": "Tremfya",
        "priority": 10
      },
      {
        "text": "Skyrizi",
        "priority": 10
      },
      {
        "text": "Kevzara",
        "priority": 10
      },
      {
        "text": "Benlysta",
        "priority": 10
      },
      {
        "text": "Saphnelo",
        "priority": 10
      },
      {
        "text": "Krystexxa",
        "priority": 10
      },
      {
        "text": "Otezla",
        "priority": 10
      },
      {
        "text": "ANA",
        "priority": 6
      },
      {
        "text": "antinuclear antibody",
        "priority": 6
      },
      {
        "text": "anti-dsDNA",
        "priority": 6
      },
      {
        "text": "anti-Smith",
        "priority": 6
      },
      {
        "text": "anti-CCP",
        "priority": 6
      },
      {
        "text": "rheumatoid factor",
        "priority": 6
      },
      {
        "text": "RF",
        "priority": 6
      },
      {
        "text": "ESR",
        "priority": 6
      },
      {
        "text": "sed rate",
        "priority": 6
      },
      {
        "text": "CRP",
        "priority": 6
      },
      {
        "text": "C-reactive protein",
        "priority": 6
      },
      {
        "text": "complement",
        "priority": 6
      },
      {
        "text": "C3",
        "priority": 6
      },
      {
        "text": "C4",
        "priority": 6
      },
      {
        "text": "HLA-B27",
        "priority": 6
      },
      {
        "text": "uric acid",
        "priority": 6
      },
      {
        "text": "joint aspiration",
        "priority": 6
      },
      {
        "text": "synovial fluid",
        "priority": 6
      }
    ]
  }
})qhcatalog";

}  // namespace qh::medical_vocabulary
